// host.h -- the reference game host: what its parts share
//
// gvhost.exe is a small stand-in game. main.cpp loads the module and runs the
// frame loop; console.cpp brings in console lines and shows output;
// game_state.cpp keeps the console variables, key bindings and server info
// (in the game model the stand-in games share, tools/game_model) and answers
// the module's queries; window_gl.cpp owns the window and draws
// the known picture with OpenGL; net.cpp relays the game connection and the
// module's datagrams over UDP on loopback.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gvcl/game_interface.h"

enum {
    HOST_LINE_SIZE = 4096,   // one console line, terminator included
    HOST_BUFFER_SIZE = 256,  // the most the host writes into a module buffer
    HOST_PATH_SIZE = 260
};

// ---- shared text helpers (console.cpp) ----

// Copies at most capacity - 1 bytes of src and always terminates dst.
void host_copy(char* dst, size_t capacity, const char* src);
// Length of s, looking at no more than limit bytes.
size_t host_boundedLength(const char* s, size_t limit);
// 1 when text contains part, case ignored (an empty part is found anywhere).
int host_containsNoCase(const char* text, const char* part);
int host_equalNoCase(const char* a, const char* b);

// ---- output (console.cpp) ----

// Opens the console log (appending); 0 when it cannot be opened.
int host_openLog(const char* path);
void host_closeLog();
// A line of the host's own, shown on stdout behind "[host] ". The format is
// always a literal of the host; outside text goes in as arguments.
void host_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A module line: shown behind the prefix on stdout and in the console log.
void host_moduleLine(const char* prefix, const char* text);
// Writes the module lines of this frame out (stdout and the log).
void host_flushConsole();
// Number of print calls that came with a channel other than 65.
extern int g_flaggedPrints;

// ---- input (console.cpp) ----

// Lines come from the script file when one is named, else from stdin.
int host_openInput(const char* scriptPath);
// 1 and a line in out (capacity HOST_LINE_SIZE) when one is ready, 0 when
// none is ready this frame, -1 when the input has ended.
int host_nextLine(char* out);

// ---- game state and queries (game_state.cpp) ----

// Console variable flags, as the game keeps them.
enum {
    CVAR_ARCHIVE = 0x01,
    CVAR_USERINFO = 0x02,
    CVAR_SERVERINFO = 0x04,
    CVAR_SYSTEMINFO = 0x08,
    CVAR_INIT = 0x10,
    CVAR_LATCH = 0x20,
    CVAR_ROM = 0x40,
    CVAR_USER_CREATED = 0x80,
    CVAR_TEMP = 0x100,
    CVAR_CHEAT = 0x200
};

enum { HOST_KEY_COUNT = 256 };

// Fills the tables with their defaults; homeFolder becomes fs_homepath.
void host_initGameState(const char* homeFolder, const char* exeFolder);
// Sets a variable, creating it as user-created when unknown. 0 on failure.
int host_setCvar(const char* name, const char* value);
// The value of a variable, or none.
const char* host_cvarValue(const char* name);
// Key number of a key name or decimal number; -1 when neither.
int host_keyNumber(const char* nameOrNumber);
const char* host_keyName(int key);
int host_setBinding(int key, const char* text);
const char* host_binding(int key);
int host_setServerInfo(const char* key, const char* value);
// The server address the game is connected to; empty while not connected.
const char* host_serverAddress();
void host_setServerAddress(const char* address);

// The query callback's work; buffer holds at least HOST_BUFFER_SIZE bytes.
intptr_t host_query(int code, char* buffer);
// The setVar callback's work.
int host_setVar(const char* name, const char* text);

// ---- window and picture (window_gl.cpp) ----

// Opens the window with a client area of width x height and makes its GL
// context current. 0 on failure.
int host_openWindow(int width, int height);
void host_closeWindow();
// Handles waiting window messages; 0 once the window was closed.
int host_pumpMessages();
// Draws the known picture into the back buffer. Presenting solid, the
// screen is first given one solid colour (kHostSolidColour), then the
// picture is drawn behind it: the back buffer holds the picture while the
// screen shows one colour.
void host_drawPicture();
// From the next frame on the textured, moving picture of seed (see
// window_gl.cpp) instead of the bars.
void host_setTexturedPicture(uint32_t seed);
// Writes the back buffer as it is now (the frame drawn, before the module's
// ca) to path as a binary PPM; 0 on failure.
int host_grabPicture(const char* path);
// Shows the back buffer; presenting solid it does nothing.
void host_swapBuffers();
// 1: show only the solid colour from the next frame on; 0: the picture.
void host_setPresentSolid(int solid);
extern const uint8_t kHostSolidColour[3];
// unfocus 1: makes the desktop window (Wine's explorer.exe, another
// process) the foreground window; 0: the host's window again. Shows a host
// line naming the foreground window's process afterwards.
void host_setFocus(int focus);
int host_clientWidth();
int host_clientHeight();
// The address of opengl32's own glReadPixels.
intptr_t host_readPixelsAddress();
// The picture's colour at (x, y), y counted from the top row.
void host_pictureColour(int x, int y, int width, int height, uint8_t rgb[3]);

// ---- an idle ca against the bare game query (idle_ratio.cpp) ----

// A call of ca on a frame with nothing to do (its result: 0 when idle), and
// the query that such a call makes of the game, as a bare call.
typedef intptr_t (*HostIdleCa)();
typedef void (*HostBareQuery)();
// /idle-ratio ROUNDS: the next ROUNDS frames each time a batch of each; after
// the last one a host line gives the medians and their ratio.
void host_idleRatioStart(const char* args);
// Runs this frame's round, if one is due.
void host_idleRatioFrame(HostIdleCa idleCa, HostBareQuery bareQuery);

// ---- game connection and datagrams (net.cpp) ----

// Retries value handed to cb with every packet event.
enum { HOST_PACKET_RETRIES = 2 };

// Opens the game socket on 127.0.0.1 (non-blocking); trace 1 shows a host
// line per packet. 0 when there is no socket: then nothing is sent.
int host_netStart(int trace);
void host_netStop();
// Four dotted decimal parts and nothing else; 1 on success, host byte order.
int host_parseAddress(const char* text, uint32_t* address);
// "a.b.c.d:port" with port 1 to 65535; 1 on success.
int host_parseAddressPort(const char* text, uint32_t* address, uint16_t* port);
// 1 for 127.0.0.0/8, the only addresses the host ever sends to.
int host_isLoopback(uint32_t address);
// Connects the game to a loopback server (refusing any other address with a
// host line) and makes query 105 answer its address; 1 on success.
int host_connect(const char* addressPort);
void host_disconnect();
// The sendPacket and sendDatagram callbacks' work. Datagrams go only to
// 127.0.0.0/8; everything else is dropped with a host line. 1 when sent.
int host_sendPacket(int length, const void* bytes);
int host_sendDatagram(const char* address, int port, int length, const void* bytes);
// Hands one received packet to the module: 0 when it took it, else the
// module's refusal text.
typedef const char* (*HostPacketSink)(int length, void* data);
// Reads what waits on the socket and hands the server's packets (and the
// answers from where the module sent datagrams) to sink, a bounded number
// per frame; the rest waits for later frames.
void host_pollNet(HostPacketSink sink);

// ---- timing of ca (frame_timing.cpp) ----

// Opens FILE for the figures and makes room for the durations; 0 when FILE
// cannot be written.
int host_timingStart(const char* path);
// 1 under --time-frames.
int host_timingOn();
// The performance counter now, in its own ticks.
int64_t host_timingNow();
// One call of ca took ticks.
void host_timingAdd(int64_t ticks);
// The calls from the next one on count under name, until the next phase.
void host_timingPhase(const char* name);
// What opens a phase that waits for the module (host_timingPhaseOn).
enum { HOST_PHASE_ON_SEND = 1, HOST_PHASE_ON_FILE = 2 };
// Phase name opens with the first call of ca in which the module sends a
// packet (HOST_PHASE_ON_SEND), or after which a file matching the Windows
// pattern path exists (HOST_PHASE_ON_FILE). One wait at a time: a later one
// or a /phase replaces it.
void host_timingPhaseOn(int event, const char* path, const char* name);
// After each timed call of ca: sentPacket 1 when the module sent a packet in
// it. Opens the waiting phase when its event happened.
void host_timingCallDone(int sentPacket);
// Writes the figures (count, median, 99th and 99.9th percentile, worst in
// ms, calls above 1 and 4 ms) of the first call, of the whole run and of
// every phase to the file and as host lines, and closes it.
void host_timingFinish();
