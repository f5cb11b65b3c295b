// varkel: stored ZIP archives from the shell, through libvarkel.
//
//   varkel create [options] ARCHIVE PATH...
//   varkel list|test [options] ARCHIVE
//   varkel extract [-d DIR] [options] ARCHIVE
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "varkel.h"

namespace {

const char kHelp[] =
    "Usage: varkel COMMAND [OPTION]... ARCHIVE [PATH]...\n"
    "Stored (uncompressed) ZIP archives, written and read as streams.\n"
    "\n"
    "Commands:\n"
    "  create ARCHIVE PATH...  write an archive of the files and directories given,\n"
    "                          recursing into directories: entries in byte order of\n"
    "                          their names, each directory before what it holds\n"
    "  list ARCHIVE            print the size and name of every entry\n"
    "  test ARCHIVE            read every entry and check its CRC-32\n"
    "  extract ARCHIVE         write the entries below a directory\n"
    "\n"
    "ARCHIVE may be '-': standard output for create, standard input for the\n"
    "others. A pipe works: no command needs to seek in the archive. On a\n"
    "regular file, create cuts back a file that changed while it was stored,\n"
    "and list seeks over the data it does not read.\n"
    "\n"
    "Options:\n"
    "  -q, --quiet             print nothing but errors (list still lists)\n"
    "  -v, --verbose           name the library's result code beside a failure\n"
    "  -0, --null              list: each name raw, ended by a NUL byte, without\n"
    "                          the size (for xargs -0 and the like)\n"
    "  -e, --encrypt           create: encrypt the entries with AES-256 (the AE-2\n"
    "                          format, which 7-Zip reads and unzip does not);\n"
    "                          an empty password is refused\n"
    "      --encryption=METHOD\n"
    "                          create: aes256 (the default) or zipcrypto, the\n"
    "                          traditional cipher, which anyone who knows a few\n"
    "                          bytes of a file can break; implies --encrypt\n"
    "  -L, --follow-links      create: store what symbolic links point to instead\n"
    "                          of the links; a link that leads back to a\n"
    "                          directory holding it is skipped with a warning\n"
    "      --skip-links        create: store no symbolic link: each is skipped\n"
    "                          with a warning and counted at the end\n"
    "      --force             create: replace an ARCHIVE that exists and is\n"
    "                          neither empty nor a ZIP archive\n"
    "      --decrypt           list, test, extract: the archive is encrypted\n"
    "      --password-file FILE  the password is the first line of FILE (implies\n"
    "                          --encrypt or --decrypt); without it the password is\n"
    "                          asked for without echo, standard input being a\n"
    "                          terminal. A password is never taken from the\n"
    "                          command line.\n"
    "  -d, --directory DIR     extract: below DIR (default: the current directory;\n"
    "                          made when missing)\n"
    "      --overwrite         extract: replace files that exist\n"
    "  -h, --help              show this help\n"
    "      --version           show the library's version\n"
    "\n"
    "create: entry names are the paths as given, made relative: a leading '/',\n"
    "'./' or '../' is removed, with a note naming what was removed, and a path\n"
    "with a '..' component after a name is refused. Every PATH is checked before\n"
    "anything is written: when one is missing or cannot be opened, the command\n"
    "stops and an existing ARCHIVE stays as it is. Each file is checked and stored\n"
    "through one open descriptor, opened without following links unless -L is\n"
    "given. A symbolic link is stored as a link entry (its target as the data, as\n"
    "unzip and bsdtar restore links), unless -L or --skip-links is given; devices,\n"
    "pipes, sockets and the archive itself are skipped. Modification times are\n"
    "stored to the second in UTC (the extended timestamp field), beside the DOS\n"
    "time. Permission bits are stored as Unix tools restore them, and a name that\n"
    "CP437 cannot hold is stored in UTF-8. An ARCHIVE that is a symbolic link to a\n"
    "file is written through; one that is neither a file nor missing is not\n"
    "replaced, nor, without --force, one whose first bytes are not those of a ZIP\n"
    "archive (an empty file is replaced). An existing ARCHIVE is replaced only\n"
    "once the new archive is complete and on disk. A file that changes while it is\n"
    "stored is stored again, once. A file that cannot be read, that changes again,\n"
    "or whose name is not valid UTF-8 is reported and left out, and the exit\n"
    "status is 1. An archive written to a file keeps no trace of it; on a pipe,\n"
    "which cannot be taken back, a file that changed is not stored again, the data\n"
    "already written stays unlisted, and readers that stream the archive stop at\n"
    "it.\n"
    "\n"
    "list, test and extract read the archive's central directory at its end and\n"
    "fail unless it describes exactly the entries read. Names are shown with\n"
    "control characters, DEL, bytes that are not UTF-8 and the backslash\n"
    "escaped as \\xHH (or \\n, \\t, \\\\).\n"
    "\n"
    "extract: names that are absolute, hold a '..' component or a control\n"
    "character, or lead through a symbolic link are refused and reported; the\n"
    "other entries are extracted. Files are created without following links,\n"
    "and nothing takes its name before the whole archive has been read and has\n"
    "checked out: an archive that fails (damaged data, a wrong password, a\n"
    "central directory that disagrees) leaves nothing behind. No existing file\n"
    "is replaced unless --overwrite is given; directories are made as needed.\n"
    "Each file gets the modification time the archive gives it, as local time.\n"
    "When the archive was made on Unix, files and directories get the\n"
    "permission bits it stores, masked by the umask, never setuid, setgid or\n"
    "sticky. A failure to write (a full disk, say) stops the extraction with one\n"
    "message; the files finished before it are put in place once the rest of\n"
    "the archive has checked out. Interrupted (SIGINT, SIGTERM, SIGHUP), extract\n"
    "removes its temporary files and the directories it made for them.\n"
    "\n"
    "A progress line goes to standard error when it is a terminal, and is\n"
    "cleared before other output there. Errors read 'varkel: WHAT: WHY'. Exit\n"
    "status: 0 on full success, 1 when anything failed, 2 for a usage error.\n";

enum class Command { kCreate, kList, kTest, kExtract };

struct CommandName {
    const char *name;
    Command command;
};

const CommandName kCommands[] = {
    {"create", Command::kCreate}, {"list", Command::kList}, {"test", Command::kTest}, {"extract", Command::kExtract}};

enum LongOnly { kOptDecrypt = 256, kOptPasswordFile, kOptOverwrite, kOptVersion };
enum CreateLongOnly { kOptForce = 300, kOptSkipLinks, kOptEncryption };

const char kShortOptions[] = ":qvehd:0L";

const struct option kLongOptions[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"encrypt", no_argument, nullptr, 'e'},
    {"decrypt", no_argument, nullptr, kOptDecrypt},
    {"password-file", required_argument, nullptr, kOptPasswordFile},
    {"directory", required_argument, nullptr, 'd'},
    {"overwrite", no_argument, nullptr, kOptOverwrite},
    {"verbose", no_argument, nullptr, 'v'},
    {"null", no_argument, nullptr, '0'},
    {"follow-links", no_argument, nullptr, 'L'},
    {"force", no_argument, nullptr, kOptForce},
    {"skip-links", no_argument, nullptr, kOptSkipLinks},
    {"encryption", required_argument, nullptr, kOptEncryption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// `what` may come from the command line, so it is escaped as names are.
int usage_error(const std::string &what, const std::string &why) {
    cli::error(cli::escape_name(what), why);
    std::fputs("Try 'varkel --help' for more information.\n", stderr);
    return cli::kExitUsage;
}

bool find_command(const char *name, Command *command) {
    for (const CommandName &c : kCommands) {
        if (std::strcmp(c.name, name) == 0) {
            *command = c.command;
            return true;
        }
    }
    return false;
}

// Whether an option makes sense for the command.
bool option_fits(Command command, int option) {
    switch (option) {
    case 'e': return command == Command::kCreate;
    case kOptDecrypt: return command != Command::kCreate;
    case 'd':
    case kOptOverwrite: return command == Command::kExtract;
    case '0': return command == Command::kList;
    case 'L': return command == Command::kCreate;
    case kOptForce:
    case kOptSkipLinks:
    case kOptEncryption: return command == Command::kCreate;
    default: return true;
    }
}

// The option as the user wrote it: "--name" for a long one, else "-c".
std::string option_name(int c, int long_index, char **argv) {
    if (long_index >= 0) return std::string("--") + kLongOptions[long_index].name;
    if (c > 0 && c < 256) return std::string("-") + char(c);
    return argv[optind - 1];
}

// The option that getopt refused: a long one is only in argv (its value
// left off), a short one in optopt.
std::string failed_option_name(char **argv) {
    // A refused letter inside a group ("-Zq") leaves optind on that group's
    // word, so argv then shows the word before it.
    if (optopt > 0 && optopt < 256 && std::strchr(kShortOptions, optopt) == nullptr)
        return std::string("-") + char(optopt);
    std::string word = argv[optind - 1];
    if (word.compare(0, 2, "--") == 0) return word.substr(0, word.find('='));
    return std::string("-") + char(optopt);
}

// Parses the options after the command word. Returns -1 to go on, else the
// exit status (help, version, usage error).
int parse_options(Command command, int argc, char **argv, cli::Options *options) {
    optind = 1;
    opterr = 0;
    int c;
    int long_index = -1;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, &long_index)) != -1) {
        int index = long_index;
        long_index = -1;
        if (c == '?') return usage_error(failed_option_name(argv), "unknown option");
        if (c == ':') return usage_error(failed_option_name(argv), "option needs an argument");
        if (!option_fits(command, c))
            return usage_error(option_name(c, index, argv), "option does not apply to " + std::string(argv[0]));
        switch (c) {
        case 'q': options->quiet = true; break;
        case 'v': options->verbose = true; break;
        case '0': options->null_names = true; break;
        case 'L': options->follow_links = true; break;
        case kOptForce: options->force = true; break;
        case kOptSkipLinks: options->skip_links = true; break;
        case kOptEncryption:
            if (std::strcmp(optarg, "aes256") != 0 && std::strcmp(optarg, "zipcrypto") != 0)
                return usage_error("--encryption=" + std::string(optarg), "unknown method: give aes256 or zipcrypto");
            options->zipcrypto = std::strcmp(optarg, "zipcrypto") == 0;
            options->password_wanted = true;
            break;
        case 'e':
        case kOptDecrypt: options->password_wanted = true; break;
        case kOptPasswordFile:
            options->password_file = optarg;
            options->password_wanted = true;
            break;
        case 'd': options->directory = optarg; break;
        case kOptOverwrite: options->overwrite = true; break;
        case 'h': std::fputs(kHelp, stdout); return cli::kExitOk;
        case kOptVersion: std::printf("varkel %s\n", varkel_version()); return cli::kExitOk;
        }
    }
    if (options->follow_links && options->skip_links)
        return usage_error("--skip-links", "does not go with -L, which stores what links point to");
    cli::set_verbose(options->verbose);
    return -1;
}

int run(Command command, const cli::Options &options, const std::vector<std::string> &operands) {
    if (operands.empty()) return usage_error("ARCHIVE", "missing");
    if (command == Command::kCreate) {
        if (operands.size() < 2) return usage_error("PATH", "missing: name at least one file or directory");
        return cli::run_create(options, operands[0], {operands.begin() + 1, operands.end()});
    }
    if (operands.size() > 1) return usage_error(operands[1], "unexpected: give one ARCHIVE");
    if (command == Command::kList) return cli::run_list(options, operands[0]);
    if (command == Command::kTest) return cli::run_test(options, operands[0]);
    return cli::run_extract(options, operands[0]);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage_error("COMMAND", "missing");
    std::string first = argv[1];
    if (first == "-h" || first == "--help" || first == "help") {
        std::fputs(kHelp, stdout);
        return cli::kExitOk;
    }
    if (first == "--version") {
        std::printf("varkel %s\n", varkel_version());
        return cli::kExitOk;
    }
    Command command;
    if (!find_command(argv[1], &command)) return usage_error(first, "unknown command");
    cli::Options options;
    int status = parse_options(command, argc - 1, argv + 1, &options);
    if (status >= 0) return status;
    std::vector<std::string> operands(argv + 1 + optind, argv + argc);
    return run(command, options, operands);
}
