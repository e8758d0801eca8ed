// main.cpp -- gvload: many game servers with many simulated players against
// one gvserver
//
//   gvload --gvserver 127.0.0.1:24306 --id loadgen --secret-file loadgen.secret
//          --servers 10 --clients 1000 --violation-rate 2 --seconds 60
//
// Game server i (from 1) authenticates as <id>-<i>, so gvserver's
// configuration names one [[game_server]] per id, all with the same secret
// file; --same-id makes every game server use the id as given.

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "load_generator.h"

namespace {

// Turns the command line into LoadOptions, reads the secret from its file, runs one generator to
// the end and prints its summary. Options are taken in order, so a repeated one overrides the
// earlier value. Mistakes in the arguments, or a secret file that can't be opened, print the usage
// and exit with 2. After that the exit code is 0 when every link is up at the end, and 1 when one
// isn't or the generator throws.
const char kUsage[] =
    "usage: gvload --gvserver HOST:PORT --id ID --secret-file FILE [options]\n"
    "  --servers N          game servers to play (default 1)\n"
    "  --clients M          players on each (default 10, at most 1024)\n"
    "  --same-id            every game server uses ID; default ID-1, ID-2, ...\n"
    "  --violation-rate R   rule violations a second across all players (default 0)\n"
    "  --seconds S          how long to run (default 10)\n"
    "  --picture WxH        size of the screenshot every player uploads (default 320x240)\n"
    "  --piece-ms MS        milliseconds between two pieces of an upload (default 500,\n"
    "                       the module's pace; fractions allowed, at least 0.001)\n"
    "  --verbose            a line per link event\n"
    "Screenshots are uploaded when gvserver asks for them (its policy's schedule,\n"
    "and at violations when the policy says so).\n";

// Writes *out even when it returns false, so callers must test the result before using the number.
bool number(const char* text, double* out)
{
    char* end = nullptr;
    *out = strtod(text, &end);
    // Refuses text with no number, trailing characters as in "10x", negatives, and NaN, which
    // fails the last comparison.
    return end != text && *end == 0 && *out >= 0;
}

// Returns the exit code, so main can print and leave in one statement.
int usage(const std::string& why)
{
    fprintf(stderr, "gvload: %s\n%s", why.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    gvload::LoadOptions o;
    std::string secretFile;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Options without a value must be handled before the value is fetched below, or they would
        // swallow the next argument.
        if (a == "--same-id") {
            o.numberedIds = false;
            continue;
        }
        if (a == "--verbose") {
            verbose = true;
            continue;
        }
        // Every option left takes a value, so even an unknown one at the very end is told that it
        // needs one.
        if (i + 1 >= argc) return usage(a + " needs a value");
        const char* v = argv[++i];
        double n = 0;
        if (a == "--gvserver") {
            const std::string hp = v;
            // The last colon splits host from port, so the host part may contain colons itself; an
            // empty host is refused.
            const size_t colon = hp.rfind(':');
            if (colon == std::string::npos || colon == 0 || !number(hp.c_str() + colon + 1, &n) || n < 1 || n > 65535)
                return usage("--gvserver takes HOST:PORT");
            o.host = hp.substr(0, colon);
            o.port = static_cast<uint16_t>(n);
        } else if (a == "--id") {
            o.serverId = v;
        } else if (a == "--secret-file") {
            secretFile = v;
        } else if (a == "--servers" && number(v, &n) && n >= 1) {
            // Fractions are cut off: 2.7 plays 2 servers.
            o.servers = static_cast<int>(n);
        } else if (a == "--clients" && number(v, &n) && n >= 1 && n <= 1024) {
            o.clientsPerServer = static_cast<int>(n);
        } else if (a == "--violation-rate" && number(v, &n)) {
            o.violationsPerSecond = n;
        } else if (a == "--seconds" && number(v, &n) && n > 0) {
            o.seconds = n;
        } else if (a == "--piece-ms" && number(v, &n) && n >= 0.001 && n <= 60000) {
            o.pieceMs = n;
        } else if (a == "--picture" && sscanf(v, "%dx%d", &o.pictureWidth, &o.pictureHeight) == 2) {
        } else {
            // Range checks sit in the conditions above, so a known option with a bad value lands
            // here too: "--clients 2000" fails its test and matches no other branch. The picture
            // size has no such check, and sscanf stores it straight into the options.
            return usage("bad option or value: " + a + " " + v);
        }
    }
    if (secretFile.empty()) return usage("--secret-file is needed");
    std::ifstream in(secretFile, std::ios::binary);
    if (!in) return usage("cannot read " + secretFile);
    // Read in binary, so the bytes arrive unchanged.
    o.secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // As gvserver reads it: line ends at the end are not part of the secret.
    while (!o.secret.empty() && (o.secret.back() == '\n' || o.secret.back() == '\r')) o.secret.pop_back();
    // The generator calls this for every event; without --verbose the line is dropped here.
    o.log = [verbose](const std::string& line) {
        if (verbose) fprintf(stderr, "info: %s\n", line.c_str());
    };
    try {
        // Inside the try because the constructor already opens the links and throws when one can't
        // be made.
        gvload::LoadGenerator generator(o);
        const gvload::LoadSummary s = generator.run();
        fputs(s.text().c_str(), stdout);
        // Only the links' state at the end decides: a run with link errors that has every server
        // connected again still returns 0.
        return s.linksUp == s.servers ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "error: gvload: %s\n", e.what());
        return 1;
    }
}
