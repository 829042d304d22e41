// The payload code that the packer shares with the launcher (the blob's reader, the table's check,
// the cache stamp) ends a launcher run through report_error() on anything malformed. In the
// packer the same finding is thrown, so that the inspection can name the file and what is wrong.
#include "base/report.h"
#include "inspect.h"

[[noreturn]] void report_error(const char *message) { throw pack::PayloadMalformed(message); }
