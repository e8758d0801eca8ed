/* game_interface.h -- the record a game hands to gvcl.dll, and the two exports
 *
 * The game owns one GameInterface and passes its address first to every call
 * of ca and cb. Its layout is fixed: a 32-bit game built against this header
 * and the module agree byte for byte (offsets are asserted below). The header
 * is plain C so an integrator can compile it from either language.
 *
 * Every callback uses the platform's default caller-cleans convention (cdecl)
 * with 32-bit arguments; results that may carry an address are intptr_t,
 * which is 32 bits wide in the 32-bit game.
 */
#ifndef GVCL_GAME_INTERFACE_H
#define GVCL_GAME_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define GV_CDECL __cdecl
#define GV_STDCALL __stdcall
#else
#define GV_CDECL
#define GV_STDCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Tags the module checks before it trusts a record. */
#define GV_INTERFACE_TAG 0x264b8b9du
#define GV_EXTENSION_TAG 0x357afe12u

/* Module version answered by cb type 17 (read as 1.016). */
#define GV_MODULE_VERSION 1016

/* The second argument of every print call the module makes. */
#define GV_PRINT_CHANNEL 65

/* Event types of cb. Types 16 or less need a completed start-up and are
 * queued; the others are answered at once. */
enum GvEventType {
    GV_EVENT_PACKET = 13,          /* a packet from the server-side counterpart */
    GV_EVENT_CONSOLE = 14,         /* a console line typed or issued by the game */
    GV_EVENT_IGNORED_15 = 15,      /* accepted and ignored */
    GV_EVENT_IGNORED_16 = 16,      /* accepted and ignored */
    GV_EVENT_QUEUE_LAST = 16,      /* highest type that is queued */
    GV_EVENT_VERSION = 17,         /* returns 1016 */
    GV_EVENT_PACKET_KEY = 18,      /* data: "x k1 k2 k3 k4"; returns the key text */
    GV_EVENT_CONST_19 = 19,        /* returns 90000 */
    GV_EVENT_CONST_20 = 20,        /* returns 90000 */
    GV_EVENT_CONST_21 = 21,        /* returns 90000 */
    GV_EVENT_COMPLETE = 51,        /* data: the game's typed text, completed in place */
    GV_EVENT_IS_ENABLED = 113,     /* 1 when cl_gardovar begins with "1" */
    GV_EVENT_PRESENT = 114,        /* returns 1 */
    GV_EVENT_INFO_TEXT = 115,      /* returns "General GV Information" */
    GV_EVENT_EMPTY_TEXT = 116,     /* returns an empty text */
    GV_EVENT_ENABLE = 117,         /* switches the module on */
    GV_EVENT_DISABLE = 118         /* switches it off at the next start of the game */
};

/* Every buffer the module hands to the query callback is this many bytes
 * long. The game may write an answer of at most GV_QUERY_BUFFER_SIZE - 1
 * characters and its terminating zero into it, and never more: the buffer is
 * the module's memory. The module cuts what it reads at this size. */
#define GV_QUERY_BUFFER_SIZE 2049

/* Codes of the query callback. For 103 to 109 a result of 0 means success;
 * 110 and 111 return a text pointer (0 ends the enumeration); 112 and 113
 * return a 32-bit value. */
enum GvQueryCode {
    GV_QUERY_CVAR_VALUE = 103,     /* buffer: variable name in, its value out */
    GV_QUERY_SERVER_INFO = 104,    /* buffer: "gamename", "mapname" or "sv_hostname" */
    GV_QUERY_SERVER_ADDRESS = 105, /* buffer: address text of the current server */
    GV_QUERY_FIND_BINDING = 106,   /* buffer: "%d %s" start key, text; result: next key or <0 */
    GV_QUERY_BINDING_TEXT = 107,   /* buffer: key number in decimal; binding out */
    GV_QUERY_KEY_NAME = 108,       /* buffer: key number in decimal; key name out */
    GV_QUERY_FIND_CVAR = 109,      /* buffer: search text; next matching name out */
    GV_QUERY_NEXT_CVAR = 110,      /* returns next name; buffer: its flags in decimal */
    GV_QUERY_NEXT_CHANGED = 111,   /* returns next non-default name; buffer: its value */
    GV_QUERY_VALUE_112 = 112,      /* returns a 32-bit value */
    GV_QUERY_VALUE_113 = 113,      /* returns a 32-bit value */
    GV_QUERY_CHECK_115 = 115       /* used by one background check */
};

/* Codes of the getValue callback. */
enum GvValueCode {
    GV_VALUE_READ_PIXELS = 101,    /* address of the game's glReadPixels */
    GV_VALUE_SCREEN_WIDTH = 102,
    GV_VALUE_SCREEN_HEIGHT = 103,
    GV_VALUE_PIXEL_FORMAT = 104,   /* format argument for glReadPixels */
    GV_VALUE_PIXEL_TYPE = 105      /* type argument for glReadPixels */
};

typedef int(GV_CDECL* GvSetVarFn)(const char* name, const char* text);
typedef intptr_t(GV_CDECL* GvQueryFn)(int code, char* buffer);
typedef int(GV_CDECL* GvPrintFn)(const char* text, int channel);
typedef int(GV_CDECL* GvSendPacketFn)(int length, const void* bytes);
typedef int(GV_CDECL* GvSendDatagramFn)(const char* address, int port, int length,
                                        const void* bytes);
typedef intptr_t(GV_CDECL* GvGetValueFn)(int code);
typedef int(GV_CDECL* GvExtCallFn)(const char* keyword, const char* text);
/* The game's pixel read-back procedure (glReadPixels), whose address
 * getValue(GV_VALUE_READ_PIXELS) returns. It is the graphics library's own
 * entry, so it uses that library's convention (stdcall on 32-bit Windows),
 * not the cdecl of the record's callbacks. */
typedef void(GV_STDCALL* GvReadPixelsFn)(int32_t x, int32_t y, int32_t width, int32_t height,
                                         uint32_t format, uint32_t type, void* pixels);
/* Installed by the module: 32 upper-case hex characters of the seeded digest,
 * in a module-owned buffer that the next call overwrites. */
typedef const char*(GV_CDECL* GvDigestFn)(const void* data, int length, int seed);

typedef struct GameInterface {
    uint32_t tag;                 /*   0: GV_INTERFACE_TAG */
    GvDigestFn digestFn;          /*   4: written by the module at start-up */
    uint32_t unused8;             /*   8 */
    uintptr_t agentModule;        /*  12: handle of the agent module, or 0 */
    int32_t moduleReplaced;       /*  16: 1 once a newer client module is installed */
    char gameIdentity[33];        /*  20: player identity text from the game */
    char msgPrefix[32];           /*  53: shown by the game before each module line */
    char homeFolder[275];         /*  85: the module folder, filled at start-up */
    int32_t keyNumbers[4];        /* 360: from the server's hello */
    GvSetVarFn setVar;            /* 376 */
    GvQueryFn query;              /* 380 */
    GvPrintFn print;              /* 384 */
    GvSendPacketFn sendPacket;    /* 388 */
    uint32_t unused392[2];        /* 392 */
    GvSendDatagramFn sendDatagram; /* 400 */
    GvGetValueFn getValue;        /* 404 */
    uint32_t unused408[2];        /* 408 */
} GameInterface;

/* Optional block that the game places directly behind its GameInterface
 * (offset 416 in the 32-bit layout). */
typedef struct GameInterfaceExtension {
    uint32_t extTag;              /*   0: GV_EXTENSION_TAG */
    uint8_t unused4[328];         /*   4 */
    GvExtCallFn extCall;          /* 332 */
} GameInterfaceExtension;

/* A game that offers the extension lays both out together. */
typedef struct GameInterfaceWithExtension {
    GameInterface gi;
    GameInterfaceExtension ext;
} GameInterfaceWithExtension;

/* The two exports. Each returns 0, a number, or the address of a text that
 * the module owns. */
intptr_t GV_CDECL ca(GameInterface* gi, int budgetMs);
intptr_t GV_CDECL cb(GameInterface* gi, int type, int length, void* data, int retries);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define GV_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define GV_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
GV_LAYOUT_ASSERT(offsetof(GameInterface, tag) == 0, "tag");
GV_LAYOUT_ASSERT(offsetof(GameInterface, digestFn) == 4, "digestFn");
GV_LAYOUT_ASSERT(offsetof(GameInterface, unused8) == 8, "unused8");
GV_LAYOUT_ASSERT(offsetof(GameInterface, agentModule) == 12, "agentModule");
GV_LAYOUT_ASSERT(offsetof(GameInterface, moduleReplaced) == 16, "moduleReplaced");
GV_LAYOUT_ASSERT(offsetof(GameInterface, gameIdentity) == 20, "gameIdentity");
GV_LAYOUT_ASSERT(offsetof(GameInterface, msgPrefix) == 53, "msgPrefix");
GV_LAYOUT_ASSERT(offsetof(GameInterface, homeFolder) == 85, "homeFolder");
GV_LAYOUT_ASSERT(offsetof(GameInterface, keyNumbers) == 360, "keyNumbers");
GV_LAYOUT_ASSERT(offsetof(GameInterface, setVar) == 376, "setVar");
GV_LAYOUT_ASSERT(offsetof(GameInterface, query) == 380, "query");
GV_LAYOUT_ASSERT(offsetof(GameInterface, print) == 384, "print");
GV_LAYOUT_ASSERT(offsetof(GameInterface, sendPacket) == 388, "sendPacket");
GV_LAYOUT_ASSERT(offsetof(GameInterface, unused392) == 392, "unused392");
GV_LAYOUT_ASSERT(offsetof(GameInterface, sendDatagram) == 400, "sendDatagram");
GV_LAYOUT_ASSERT(offsetof(GameInterface, getValue) == 404, "getValue");
GV_LAYOUT_ASSERT(offsetof(GameInterface, unused408) == 408, "unused408");
GV_LAYOUT_ASSERT(sizeof(GameInterface) == 416, "extension starts at 416");
GV_LAYOUT_ASSERT(offsetof(GameInterfaceExtension, extCall) == 332, "extCall");
GV_LAYOUT_ASSERT(offsetof(GameInterfaceWithExtension, ext) == 416, "extension");
#endif

#endif /* GVCL_GAME_INTERFACE_H */
