// (stub: replaced by the socket layer work)
#include "bsk-socket-buffer.h"

bskSocketBuffer::bskSocketBuffer() : buffer(new uint8_t[BUFFER_SIZE]), fd{-1, -1}, buffer_queue_offset(0), buffer_queue_length(0) {}
bskSocketBuffer::~bskSocketBuffer() { for (auto &b : buffer_queue) delete[] b.second; delete[] buffer; }
void bskSocketBuffer::Push(size_t, uint8_t *data) { delete[] data; }
size_t bskSocketBuffer::BufferQueueFlush() { return 0; }
const uint8_t *bskSocketBuffer::GetBuffer(ssize_t &length) { length = 0; return nullptr; }
void bskSocketBuffer::Pop(size_t) {}
