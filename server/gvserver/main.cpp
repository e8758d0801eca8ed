// main.cpp -- gvserver's command line
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "daemon.h"
#include "log.h"

#ifndef GV_VERSION
// Used only when the build does not define a version.
#define GV_VERSION "0.1"
#endif

namespace {

const char* kHelp =
    "gvserver -- the anti-cheat service for game servers\n"
    "\n"
    "Usage: gvserver --config FILE [--data DIR] [--check-config]\n"
    "       gvserver --help | --version\n"
    "\n"
    "  --config FILE   the configuration (TOML; see server/config/gvserver.sample.toml)\n"
    "  --data DIR      the data folder (store, screenshots, control socket); takes the\n"
    "                  place of [gvserver].data\n"
    "  --check-config  read the configuration and its secrets, say what is wrong, exit\n"
    "  --help          this text\n"
    "  --version       the version\n"
    "\n"
    "gvserver runs in the foreground until SIGTERM or SIGINT and logs to stderr, one\n"
    "line per event. SIGHUP reads the configuration again; when it does not load,\n"
    "the old one stays and the log says why. gvctl reads the store and talks to the\n"
    "running daemon over the control socket.\n"
    "\n"
    "Exit codes:\n"
    "  0  stopped cleanly (or --check-config found nothing wrong)\n"
    "  1  usage: an unknown option or a missing argument\n"
    "  2  the configuration does not load (the message names the file, line and key)\n"
    "  3  the store does not open, or a write to it failed\n"
    "  4  cannot listen: the link's address or port, the TLS files, or the control\n"
    "     socket (another gvserver answers there)\n";

// Returns the exit code as well as printing, so main can report and leave in one statement.
int usage(const std::string& why)
{
    std::fprintf(stderr, "gvserver: %s\nTry gvserver --help.\n", why.c_str());
    return gvserver::kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    std::string config_file, data_dir;
    bool check = false;
    // Arguments are taken in order and the first that ends the program wins: "--help --bogus"
    // prints the help, "--bogus --help" is a usage error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return gvserver::kExitOk;
        }
        if (arg == "--version") {
            std::printf("gvserver %s\n", GV_VERSION);
            return gvserver::kExitOk;
        }
        if (arg == "--check-config") {
            check = true;
        } else if (arg == "--config" || arg == "--data") {
            // The next argument is taken as the value whatever it looks like, even another option.
            // When an option is repeated, the last value stays.
            if (i + 1 >= argc) return usage(arg + " needs a value");
            (arg == "--config" ? config_file : data_dir) = argv[++i];
        } else {
            return usage("unknown option " + arg);
        }
    }
    // An empty value, as in --config "", counts as missing too.
    if (config_file.empty()) return usage("--config FILE is required");

    gvserver::LoadOptions options;
    // Stays empty when --data was not given.
    options.data_override = data_dir;
    std::shared_ptr<gvserver::ConfigHolder> holder;
    try {
        // The constructor reads the configuration, so a bad file ends the program here, before a
        // Daemon exists.
        holder = std::make_shared<gvserver::ConfigHolder>(config_file, options);
    } catch (const gvserver::ConfigError& e) {
        std::fprintf(stderr, "gvserver: the configuration does not load: %s\n", e.what());
        return gvserver::kExitConfig;
    }
    auto config = holder->current();
    // Leaves before the Daemon is built and run, so a check starts no service and can be made
    // while another gvserver is running.
    if (check) {
        std::printf("%s: the configuration loads: %zu game servers, %zu policies, data %s\n", config_file.c_str(),
                    config->game_servers.size(), config->policies.size(), config->data_dir.c_str());
        return gvserver::kExitOk;
    }
    // Declared before the daemon, which is given it by reference, so that it is destroyed after
    // it.
    gvserver::Log log;
    gvserver::Daemon daemon(holder, log);
    // The daemon's result is the exit code of the process.
    return daemon.run();
}
