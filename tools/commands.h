// The commands of varkel; each returns the exit status.
#ifndef VARKEL_TOOL_COMMANDS_H
#define VARKEL_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "cli.h"

namespace cli {

int run_create(const Options &options, const std::string &archive, const std::vector<std::string> &paths);
int run_list(const Options &options, const std::string &archive);
int run_test(const Options &options, const std::string &archive);
int run_extract(const Options &options, const std::string &archive);

}  // namespace cli

#endif
