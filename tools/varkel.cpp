// varkel: stored ZIP archives from the shell, through libvarkel.
//
//   varkel [-q] [-v] create [options] ARCHIVE PATH...
//   varkel [-q] [-v] list|test [options] ARCHIVE [MEMBER]...
//   varkel [-q] [-v] extract [-d DIR] [options] ARCHIVE [MEMBER]...
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "varkel.h"

namespace {

enum class Command { kNone, kCreate, kList, kTest, kExtract };

// Which commands an option applies to.
enum : unsigned {
    kForCreate = 1,
    kForList = 2,
    kForTest = 4,
    kForExtract = 8,
    kForReading = kForList | kForTest | kForExtract,
    kForAll = kForCreate | kForReading,
};

unsigned command_bit(Command command) {
    switch (command) {
    case Command::kCreate: return kForCreate;
    case Command::kList: return kForList;
    case Command::kTest: return kForTest;
    case Command::kExtract: return kForExtract;
    case Command::kNone: break;
    }
    return kForAll;
}

// A command: its word, its usage line and one-line summary, and the
// paragraph that says what it promises.
struct CommandHelp {
    const char *name;
    Command command;
    const char *usage;
    const char *summary;
    const char *notes;
};

const CommandHelp kCommands[] = {
    {"create", Command::kCreate, "create ARCHIVE PATH...",
     "write an archive of the files and directories given, recursing into "
     "directories: entries in byte order of their names, each directory before what it holds",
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
     "it.\n"},
    {"list", Command::kList, "list ARCHIVE [MEMBER]...",
     "print the size and name of every entry (-l: with date, time and mode, and totals)",
     "list: compressed entries are listed too, with the size the archive gives\n"
     "them. With -l the listing follows the reading, once the central directory\n"
     "has given each entry's mode.\n"},
    {"test", Command::kTest, "test ARCHIVE [MEMBER]...", "read every entry and check its CRC-32", ""},
    {"extract", Command::kExtract, "extract ARCHIVE [MEMBER]...", "write the entries below a directory (-p: to standard output)",
     "extract: names that are absolute, hold a '..' component, or lead through a\n"
     "symbolic link are refused and reported; the other entries are extracted,\n"
     "names with control characters too. Files are created without following\n"
     "links, and nothing takes its name before the whole archive has been read\n"
     "and has checked out: an archive that fails (damaged data, a wrong password,\n"
     "a central directory that disagrees) leaves nothing behind, unless -k is\n"
     "given. A second entry of a name the archive already holds is refused. No\n"
     "existing file is replaced unless --overwrite is given; directories are\n"
     "made as needed. Files and directories get the modification time the\n"
     "archive gives them (exact when it stores the extended timestamp, else the\n"
     "DOS time read as local time). When the archive was made on Unix, they get\n"
     "the permission bits it stores, masked by the umask, never setuid, setgid\n"
     "or sticky, and an entry stored as a symbolic link is made as one, after\n"
     "every other entry, when its target is relative and stays inside DIR;\n"
     "any other link entry is refused and never written as a file. A failure to\n"
     "write (a full disk, a file size limit) stops the extraction with one\n"
     "message; the files finished before it are put in place once the rest of\n"
     "the archive has checked out. Interrupted (SIGINT, SIGTERM, SIGHUP), extract\n"
     "removes its temporary files and the directories it made for them.\n"},
};

struct OptionHelp {
    unsigned commands;
    const char *text;
};

const OptionHelp kOptionHelp[] = {
    {kForAll,
     "  -q, --quiet             print nothing but errors (list still lists); may\n"
     "                          come before the command\n"},
    {kForAll,
     "  -v, --verbose           name the library's result code beside a failure;\n"
     "                          extract: name each file as it takes its name. May\n"
     "                          come before the command\n"},
    {kForList,
     "  -0, --null              list: each name unescaped, ended by a NUL byte, without\n"
     "                          the size (for xargs -0 and the like)\n"},
    {kForList,
     "  -l, --long              list: size, date, time, mode, encryption and name,\n"
     "                          in unzip -l's columns, and a line of totals\n"},
    {kForReading,
     "  -x, --exclude PATTERN   list, test, extract: leave out the entries that\n"
     "                          PATTERN matches (may be given more than once)\n"},
    {kForCreate,
     "  -e, --encrypt           create: encrypt the entries with AES-256 (the AE-2\n"
     "                          format, which 7-Zip reads and unzip does not);\n"
     "                          an empty password is refused\n"},
    {kForCreate,
     "      --encryption=METHOD\n"
     "                          create: aes256 (the default) or zipcrypto, the\n"
     "                          traditional cipher, which anyone who knows a few\n"
     "                          bytes of a file can break; implies --encrypt\n"},
    {kForCreate,
     "  -L, --follow-links      create: store what symbolic links point to instead\n"
     "                          of the links; a link that leads back to a\n"
     "                          directory holding it is skipped with a warning\n"},
    {kForCreate,
     "      --skip-links        create: store no symbolic link: each is skipped\n"
     "                          with a warning and counted at the end\n"},
    {kForCreate,
     "      --force             create: replace an ARCHIVE that exists and is\n"
     "                          neither empty nor a ZIP archive\n"},
    {kForReading,
     "      --decrypt           list, test, extract: the archive is encrypted\n"},
    {kForAll,
     "      --password-file FILE  the password is the first line of FILE (implies\n"
     "                          --encrypt or --decrypt); without it the password is\n"
     "                          asked for without echo, standard input being a\n"
     "                          terminal. A password is never taken from the\n"
     "                          command line.\n"},
    {kForExtract,
     "  -d, --directory DIR     extract: below DIR (default: the current directory;\n"
     "                          made when missing, and removed again when nothing\n"
     "                          was extracted)\n"},
    {kForExtract, "      --overwrite         extract: replace files that exist\n"},
    {kForExtract,
     "  -n, --skip-existing     extract: leave files that exist alone, say how many,\n"
     "                          and succeed\n"},
    {kForExtract,
     "  -p, --to-stdout         extract: write the data of the entries chosen to\n"
     "                          standard output, one after the other, as it is read\n"
     "                          (before the archive has checked out)\n"},
    {kForExtract,
     "      --strip-components N  extract: drop the first N components of each\n"
     "                          name; entries with no more are left out\n"},
    {kForExtract,
     "  -k, --keep-going        extract: write every entry whose CRC-32 and sizes\n"
     "                          check out even when others fail or the archive does;\n"
     "                          the rest are named, and the exit status is 1. When\n"
     "                          the reading stops before the central directory,\n"
     "                          which alone marks links, the entries read are\n"
     "                          written as regular files, with a note\n"},
    {kForAll, "  -h, --help              show this help (after a command: that command's)\n"},
    {kForAll, "      --version           show the library's version\n"},
};

const char kHelpHead[] =
    "Usage: varkel [-q] [-v] COMMAND [OPTION]... ARCHIVE [PATH|MEMBER]...\n"
    "Stored (uncompressed) ZIP archives, written and read as streams.\n"
    "\n"
    "Commands:\n";

const char kArchiveNotes[] =
    "ARCHIVE may be '-': standard output for create, standard input for the\n"
    "others. A pipe works: no command needs to seek in the archive. On a\n"
    "regular file, create cuts back a file that changed while it was stored,\n"
    "and list seeks over the data it does not read.\n";

const char kReadingNotes[] =
    "list, test and extract read the archive's central directory at its end and\n"
    "fail unless it describes exactly the entries read. MEMBERs after ARCHIVE\n"
    "choose the entries: names or shell patterns, in which '*' matches '/' too;\n"
    "a MEMBER that matches no entry is named, and the exit status is 1. test\n"
    "and extract name each compressed entry and go on without it, and the exit\n"
    "status is 1. Names are shown with control characters, DEL, bytes that are\n"
    "not UTF-8 and the backslash escaped as \\xHH (or \\n, \\t, \\\\).\n";

const char kClosingNotes[] =
    "A progress line goes to standard error when it is a terminal, and is\n"
    "cleared before other output there. Errors read 'varkel: WHAT: WHY'. Exit\n"
    "status: 0 on full success, 1 when anything failed, 2 for a usage error.\n";

void print_options(unsigned commands) {
    std::fputs("Options:\n", stdout);
    for (const OptionHelp &option : kOptionHelp) {
        if ((option.commands & commands) != 0) std::fputs(option.text, stdout);
    }
}

// Words from `column` on, wrapped before column 80 and indented to `indent`.
void print_wrapped(const char *text, size_t column, size_t indent) {
    constexpr size_t kWidth = 79;
    const char *p = text;
    while (*p != 0) {
        size_t word = std::strcspn(p, " ");
        if (column > indent && column + 1 + word > kWidth) {
            std::printf("\n%*s", int(indent), "");
            column = indent;
        } else if (column > indent) {
            std::fputc(' ', stdout);
            ++column;
        }
        std::fwrite(p, 1, word, stdout);
        column += word;
        p += word;
        while (*p == ' ') ++p;
    }
    std::fputc('\n', stdout);
}

constexpr int kUsageColumn = 30;

void print_full_help() {
    std::fputs(kHelpHead, stdout);
    for (const CommandHelp &c : kCommands) {
        std::printf("  %-*s", kUsageColumn - 2, c.usage);
        print_wrapped(c.summary, kUsageColumn, kUsageColumn);
    }
    std::printf("\n%s\n", kArchiveNotes);
    print_options(kForAll);
    for (const CommandHelp &c : kCommands) {
        if (c.notes[0] != 0) std::printf("\n%s", c.notes);
    }
    std::printf("\n%s\n%s", kReadingNotes, kClosingNotes);
}

void print_command_help(const CommandHelp &c) {
    std::printf("Usage: varkel [-q] [-v] %s [OPTION]...%s\n", c.name, std::strchr(c.usage, ' '));
    std::string summary = c.summary;
    summary[0] = char(summary[0] - 'a' + 'A');
    print_wrapped(summary.c_str(), 0, 0);
    std::fputc('\n', stdout);
    print_options(command_bit(c.command));
    if (c.notes[0] != 0) std::printf("\n%s", c.notes);
    if (c.command != Command::kCreate) std::printf("\n%s", kReadingNotes);
    std::printf("\n%s", kClosingNotes);
}

enum LongOnly {
    kOptDecrypt = 256,
    kOptPasswordFile,
    kOptOverwrite,
    kOptVersion,
    kOptStripComponents,
    kOptForce,
    kOptSkipLinks,
    kOptEncryption,
};

const char kShortOptions[] = ":qvehd:0Llx:pnk";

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
    {"long", no_argument, nullptr, 'l'},
    {"exclude", required_argument, nullptr, 'x'},
    {"to-stdout", no_argument, nullptr, 'p'},
    {"skip-existing", no_argument, nullptr, 'n'},
    {"keep-going", no_argument, nullptr, 'k'},
    {"strip-components", required_argument, nullptr, kOptStripComponents},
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

const CommandHelp *find_command(const char *name) {
    for (const CommandHelp &c : kCommands) {
        if (std::strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

// Whether an option makes sense for the command.
bool option_fits(Command command, int option) {
    switch (option) {
    case 'e':
    case 'L':
    case kOptForce:
    case kOptSkipLinks:
    case kOptEncryption: return command == Command::kCreate;
    case kOptDecrypt:
    case 'x': return command != Command::kCreate;
    case 'd':
    case kOptOverwrite:
    case 'p':
    case 'n':
    case 'k':
    case kOptStripComponents: return command == Command::kExtract;
    case '0':
    case 'l': return command == Command::kList;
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

// A count of components: digits only, no sign, at most UINT_MAX.
bool parse_count(const char *text, unsigned *count) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != 0 || value > UINT_MAX) return false;
    *count = unsigned(value);
    return true;
}

// Options that contradict each other, or -1.
int check_combination(const cli::Options &options) {
    if (options.follow_links && options.skip_links)
        return usage_error("--skip-links", "does not go with -L, which stores what links point to");
    if (options.overwrite && options.skip_existing) return usage_error("--skip-existing", "contradicts --overwrite");
    if (options.to_stdout && options.keep_going) return usage_error("--keep-going", "does not apply with -p");
    return -1;
}

// Parses the options after the command word (argv[0]). Returns -1 to go
// on, else the exit status (help, version, usage error).
int parse_options(const CommandHelp &command, int argc, char **argv, cli::Options *options) {
    optind = 1;
    opterr = 0;
    int c;
    int long_index = -1;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, &long_index)) != -1) {
        int index = long_index;
        long_index = -1;
        if (c == '?') return usage_error(failed_option_name(argv), "unknown option");
        if (c == ':') return usage_error(failed_option_name(argv), "option needs an argument");
        if (!option_fits(command.command, c))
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
        case 'l': options->long_listing = true; break;
        case 'x': options->excludes.push_back(optarg); break;
        case 'p': options->to_stdout = true; break;
        case 'n': options->skip_existing = true; break;
        case 'k': options->keep_going = true; break;
        case kOptStripComponents:
            if (!parse_count(optarg, &options->strip_components))
                return usage_error("--strip-components", "needs a count of components, not '" + std::string(optarg) +
                                                             "'");
            break;
        case 'e':
        case kOptDecrypt: options->password_wanted = true; break;
        case kOptPasswordFile:
            options->password_file = optarg;
            options->password_wanted = true;
            break;
        case 'd': options->directory = optarg; break;
        case kOptOverwrite: options->overwrite = true; break;
        case 'h': print_command_help(command); return cli::kExitOk;
        case kOptVersion: std::printf("varkel %s\n", varkel_version()); return cli::kExitOk;
        }
    }
    if (options->long_listing && options->null_names) return usage_error("--long", "contradicts --null");
    return check_combination(*options);
}

int run(Command command, cli::Options &options, const std::vector<std::string> &operands) {
    if (operands.empty()) return usage_error("ARCHIVE", "missing");
    if (command == Command::kCreate) {
        if (operands.size() < 2) return usage_error("PATH", "missing: name at least one file or directory");
        return cli::run_create(options, operands[0], {operands.begin() + 1, operands.end()});
    }
    options.members.assign(operands.begin() + 1, operands.end());
    if (command == Command::kList) return cli::run_list(options, operands[0]);
    if (command == Command::kTest) return cli::run_test(options, operands[0]);
    return cli::run_extract(options, operands[0]);
}

// The options before the command word: -q and -v alone, in any spelling
// ("-q", "-qv", "--quiet"). Returns the index of the command word, or -1
// after a usage error.
int parse_global_options(int argc, char **argv, cli::Options *options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i) {
        std::string word = argv[i];
        if (word == "--quiet") options->quiet = true;
        else if (word == "--verbose") options->verbose = true;
        else if (word.compare(0, 2, "--") == 0 || word.find_first_not_of("qv", 1) != std::string::npos) break;
        else {
            options->quiet |= word.find('q') != std::string::npos;
            options->verbose |= word.find('v') != std::string::npos;
        }
    }
    return i;
}

}  // namespace

int main(int argc, char **argv) {
    cli::Options options;
    int at = parse_global_options(argc, argv, &options);
    if (at >= argc) return usage_error("COMMAND", "missing");
    std::string first = argv[at];
    if (first == "-h" || first == "--help" || first == "help") {
        print_full_help();
        return cli::kExitOk;
    }
    if (first == "--version") {
        std::printf("varkel %s\n", varkel_version());
        return cli::kExitOk;
    }
    if (first[0] == '-') return usage_error(first, "only -q and -v may come before the command");
    const CommandHelp *command = find_command(first.c_str());
    if (command == nullptr) return usage_error(first, "unknown command");
    int status = parse_options(*command, argc - at, argv + at, &options);
    if (status >= 0) return status;
    cli::set_verbose(options.verbose);
    std::vector<std::string> operands(argv + at + optind, argv + argc);
    return run(command->command, options, operands);
}
