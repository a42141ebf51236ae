#include <gtest/gtest.h>

#include "test-support.h"

TEST(Host, ExpandVariables)
{
    std::map<std::string, std::string> variables{{"RUN", "/run/x"}};
    std::string out = "junk";
    bd_expand_variables("${RUN}/a ${NOPE} $", out, variables);
    EXPECT_EQ(out, "/run/x/a ${NOPE} $");
}
