// Arguments that a re-quoting launcher can get wrong, shared by the argument and quoting tests.
#pragma once

#include <string>
#include <vector>

namespace it {

// Empty ones never reach the application.
inline const std::vector<std::string> HARD_ARGUMENTS = {
    "plain",
    "two words",
    "",
    "tab\there",
    "say \"hi\"",
    "a\\\"b",        // a, backslash, quotation mark, b
    "\"",            // a lone quotation mark
    "\\\\\"",        // two backslashes, then a quotation mark
    "C:\\my dir\\",  // ends in a backslash and needs quotes
    "C:\\dir\\",     // ends in a backslash, no quotes needed
    "x\\\\y z",      // backslashes not before a quotation mark
    "trailing\\\\",  // two backslashes at the end
    "\\\\server\\share\\ dir\\\\",
    "  ",
    "",
    "line\nfeed",
    "vertical\vtab",
    "carriage\rreturn",
    "caf\xc3\xa9 \xc3\xbc\xc3\xb1\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
    "astral \xf0\x9f\x98\x80",
    "%PATH% $HOME *? ; & | < > ^",
    "-",
    "--flag=value with spaces",
    "",
};

}  // namespace it
