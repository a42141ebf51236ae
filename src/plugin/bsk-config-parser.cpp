#include "bsk-config-parser.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

// Builds the document from the parser's events on a stack of its own, and
// stops the parser at the first container that would nest too deep. The
// library's own builder would accept any depth, and its values are copied
// recursively afterwards.
class BoundedBuilder : public nlohmann::json_sax<json> {
public:
    bool null() override { return Add(nullptr); }
    bool boolean(bool value) override { return Add(value); }
    bool number_integer(number_integer_t value) override { return Add(value); }
    bool number_unsigned(number_unsigned_t value) override { return Add(value); }
    bool number_float(number_float_t value, const string_t &) override { return Add(value); }
    bool string(string_t &value) override { return Add(std::move(value)); }
    bool binary(binary_t &value) override { return Add(json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return Open(json::object()); }
    bool key(string_t &name) override
    {
        pending_key = std::move(name);
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(json::array()); }
    bool end_array() override { return Close(); }

    bool parse_error(std::size_t, const std::string &,
        const nlohmann::json::exception &error) override
    {
        reason = error.what();
        if (const auto *syntax = dynamic_cast<const json::parse_error *>(&error))
            syntax_error = std::make_unique<bskConfigSyntaxError>(reason, syntax->byte);
        return false;
    }

    json root;
    std::string reason;  // why the parser stopped; empty while it runs
    // The library's own error, kept so that callers learn the byte at fault.
    std::unique_ptr<bskConfigSyntaxError> syntax_error;

private:
    // Places `value` where the parser stands; null when the top-level value
    // is complete.
    json *Place(json &&value)
    {
        if (open.empty()) {
            root = std::move(value);
            return &root;
        }
        json &parent = *open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated name keeps the last value, as the library's builder does.
        json &member = parent[pending_key];
        member = std::move(value);
        return &member;
    }

    bool Add(json &&value)
    {
        Place(std::move(value));
        return true;
    }

    bool Open(json &&container)
    {
        if (open.size() >= BSK_CONFIG_MAX_DEPTH) {
            reason = "nesting deeper than " + std::to_string(BSK_CONFIG_MAX_DEPTH) +
                     " arrays or objects";
            return false;
        }
        open.push_back(Place(std::move(container)));
        return true;
    }

    bool Close()
    {
        open.pop_back();
        return true;
    }

    std::vector<json *> open;  // the containers not yet closed, outermost first
    std::string pending_key;
};

}  // namespace

bskConfigSyntaxError::bskConfigSyntaxError(const std::string &reason, size_t byte)
    : std::runtime_error(reason), byte(byte)
{}

bskConfigTooLarge::bskConfigTooLarge()
    : std::runtime_error("larger than " + std::to_string(BSK_CONFIG_MAX_SIZE) + " bytes")
{}

nlohmann::json bskParseConfig(const std::string &text)
{
    if (text.size() > BSK_CONFIG_MAX_SIZE) throw bskConfigTooLarge();

    BoundedBuilder builder;
    const bool strict = false;
    if (! json::sax_parse(text, &builder, json::input_format_t::json, strict)) {
        if (builder.syntax_error) throw *builder.syntax_error;
        throw std::runtime_error(builder.reason);
    }
    return std::move(builder.root);
}
