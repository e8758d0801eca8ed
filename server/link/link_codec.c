/* link_codec.c -- the game-server link's frames: one table of fields per
 * message type, read by the encoder and the decoder alike, so the two can
 * never disagree about a layout or a cap. */
#include "gvlink/link_codec.h"

#include <string.h>

/* Where a field lives in GvlMessage; its wire form follows from that. */
enum FieldKind {
    /* Must stay zero: the entries a layout leaves out are zero-filled by C, and that is what ends
       its field list. */
    F_END = 0,
    F_SEQ,      /* u64 */
    F_INSTANCE, /* u64 */
    F_VERSION,  /* u32 */
    F_REQUEST,  /* u32 */
    F_MINUTES,  /* u32 */
    F_SLOT,     /* u16, below GVL_MAX_SLOTS */
    F_SAY_SLOT, /* u16, below GVL_MAX_SLOTS or GVL_ALL_SLOTS */
    F_OK,       /* u8, 0 or 1 */
    F_NONCE,    /* GVL_NONCE_SIZE bytes */
    F_MAC,      /* GVL_MAC_SIZE bytes */
    /* The three text kinds must stay consecutive and in this order, because viewOf subtracts
       F_TEXT0 to index GvlMessage's text array. */
    F_TEXT0,    /* u16 count, bytes without a zero */
    F_TEXT1,
    F_TEXT2,
    F_DATA      /* u16 count, raw bytes */
};

/* One step of a layout: the kind picks both the GvlMessage member and the wire form. The cap is
   looked at for texts and blobs only, so the other kinds carry 0. */
typedef struct Field {
    unsigned char kind;
    uint16_t cap; /* texts and blobs */
} Field;

typedef struct Layout {
    uint16_t type;
    const char* name;
    /* PLAYER_JOIN fills five entries, the most of any layout, and the sixth stays F_END. A type
       with six fields needs a larger array, or the loops in gvl_decode and gvl_encode run past its
       end. */
    Field fields[6];
} Layout;

/* The order of fields in a row is their order on the wire, so moving one changes the protocol for
   both sides. PLAYER_LEAVE, for example, is 8 bytes of seq and 2 of slot: a body of exactly 10
   bytes. */
static const Layout s_layouts[] = {
    {GVL_AUTH, "AUTH", {{F_TEXT0, GVL_MAX_ID}, {F_INSTANCE, 0}, {F_NONCE, 0}, {F_MAC, 0}}},
    {GVL_SERVER_HELLO, "SERVER_HELLO",
     {{F_SEQ, 0}, {F_TEXT0, GVL_MAX_NAME}, {F_TEXT1, GVL_MAX_NAME}, {F_TEXT2, GVL_MAX_NAME}}},
    {GVL_PLAYER_JOIN, "PLAYER_JOIN",
     {{F_SEQ, 0}, {F_SLOT, 0}, {F_TEXT0, GVL_MAX_NAME}, {F_TEXT1, GVL_MAX_ADDRESS},
      {F_TEXT2, GVL_MAX_PLAYER_ID}}},
    {GVL_PLAYER_LEAVE, "PLAYER_LEAVE", {{F_SEQ, 0}, {F_SLOT, 0}}},
    {GVL_PLAYER_RENAME, "PLAYER_RENAME", {{F_SEQ, 0}, {F_SLOT, 0}, {F_TEXT0, GVL_MAX_NAME}}},
    {GVL_MODULE_DATA, "MODULE_DATA", {{F_SEQ, 0}, {F_SLOT, 0}, {F_DATA, GVL_MAX_MODULE_DATA}}},
    {GVL_MAP_CHANGE, "MAP_CHANGE", {{F_SEQ, 0}, {F_TEXT0, GVL_MAX_NAME}}},
    {GVL_RCON_RESULT, "RCON_RESULT",
     {{F_SEQ, 0}, {F_REQUEST, 0}, {F_OK, 0}, {F_TEXT0, GVL_MAX_RCON_ANSWER}}},
    {GVL_CHALLENGE, "CHALLENGE", {{F_VERSION, 0}, {F_NONCE, 0}}},
    {GVL_AUTH_OK, "AUTH_OK", {{F_MAC, 0}, {F_SEQ, 0}}},
    {GVL_ACK, "ACK", {{F_SEQ, 0}}},
    {GVL_TO_PLAYER, "TO_PLAYER", {{F_SLOT, 0}, {F_DATA, GVL_MAX_MODULE_DATA}}},
    {GVL_KICK, "KICK", {{F_SLOT, 0}, {F_TEXT0, GVL_MAX_TEXT}}},
    {GVL_BAN, "BAN", {{F_TEXT0, GVL_MAX_ADDRESS}, {F_MINUTES, 0}, {F_TEXT1, GVL_MAX_TEXT}}},
    {GVL_SAY, "SAY", {{F_SAY_SLOT, 0}, {F_TEXT0, GVL_MAX_TEXT}}},
    {GVL_RCON, "RCON", {{F_REQUEST, 0}, {F_TEXT0, GVL_MAX_TEXT}}},
    {GVL_CLOSE, "CLOSE", {{F_TEXT0, GVL_MAX_TEXT}}},
    {GVL_UNBAN, "UNBAN", {{F_TEXT0, GVL_MAX_ADDRESS}}},
};

/* A linear scan over the table; null means the type has no layout, which callers turn into
   GVL_CODEC_UNKNOWN_TYPE or a null name. */
static const Layout* findLayout(uint16_t type)
{
    for (size_t i = 0; i < sizeof s_layouts / sizeof s_layouts[0]; ++i)
        if (s_layouts[i].type == type) return &s_layouts[i];
    return NULL;
}

const char* gvl_message_name(uint16_t type)
{
    const Layout* layout = findLayout(type);
    return layout ? layout->name : NULL;
}

const char* gvl_codec_error_text(int error)
{
    /* gvl_reader_push returns its codes negated, so both signs are taken: -5 and 5 give the same
       text. */
    if (error < 0) error = -error;
    switch (error) {
    case GVL_CODEC_OK: return "no error";
    case GVL_CODEC_FRAME_TOO_LONG: return "frame longer than the link allows";
    case GVL_CODEC_FRAME_TOO_SHORT: return "frame too short to hold a type";
    case GVL_CODEC_UNKNOWN_TYPE: return "unknown message type";
    case GVL_CODEC_WRONG_SIDE: return "message type the other side sends";
    case GVL_CODEC_TRUNCATED: return "a field runs past the end of the frame";
    case GVL_CODEC_TRAILING: return "bytes left after the last field";
    case GVL_CODEC_OVER_CAP: return "text or blob over its cap";
    case GVL_CODEC_ZERO_IN_TEXT: return "zero byte inside a text";
    case GVL_CODEC_BAD_SLOT: return "slot out of range";
    case GVL_CODEC_BAD_FLAG: return "flag neither 0 nor 1";
    case GVL_CODEC_NO_ROOM: return "frame does not fit the buffer";
    default: return "unknown codec error";
    }
}

static int sideOf(uint16_t type)
{
    /* The result is one bit of the accept mask. Type 0x0003 gives 1 and 0x8003 gives 2, so
       GVL_FROM_EITHER (3) matches both. */
    return type < 0x8000u ? GVL_FROM_GAME_SERVER : GVL_FROM_GVSERVER;
}

/* Slot 1023 passes and 1024 is refused. 0xFFFF passes for F_SAY_SLOT alone, so a KICK or TO_PLAYER
   cannot address everyone. */
static int checkSlot(int kind, uint16_t slot)
{
    if (slot < GVL_MAX_SLOTS) return GVL_CODEC_OK;
    if (kind == F_SAY_SLOT && slot == GVL_ALL_SLOTS) return GVL_CODEC_OK;
    return GVL_CODEC_BAD_SLOT;
}

static int checkText(int kind, const uint8_t* bytes, size_t length, uint16_t cap)
{
    if (length > cap) return GVL_CODEC_OVER_CAP;
    /* The length test keeps memchr away from the pointer of an empty view, which may be null when
       encoding. Blobs may hold zero bytes, so F_DATA skips the search. */
    if (kind != F_DATA && length > 0 && memchr(bytes, 0, length)) return GVL_CODEC_ZERO_IN_TEXT;
    return GVL_CODEC_OK;
}

/* Expects a text kind or F_DATA; any other kind would index outside text. */
static GvlView* viewOf(GvlMessage* m, int kind)
{
    return kind == F_DATA ? &m->data : &m->text[kind - F_TEXT0];
}

/* ---- decoding ---- */

typedef struct Cursor {
    /* The next unread byte and how many remain; take moves the two together, so p never passes the
       end of the body. */
    const uint8_t* p;
    size_t left;
} Cursor;

static int take(Cursor* c, size_t n, const uint8_t** at)
{
    /* Compared before anything moves, so a failed take leaves the cursor and *at as they were. */
    if (c->left < n) return 0;
    *at = c->p;
    c->p += n;
    c->left -= n;
    return 1;
}

static int takeNumber(Cursor* c, size_t n, uint64_t* out)
{
    const uint8_t* at;
    if (!take(c, n, &at)) return 0;
    uint64_t v = 0;
    /* Most significant byte first: the bytes 04 00 give 4, then 4 * 256 + 0 = 1024. With n at most
       8 nothing is shifted out. */
    for (size_t i = 0; i < n; ++i) v = v << 8 | at[i];
    *out = v;
    return 1;
}

static uint64_t* wideOf(GvlMessage* m, int kind)
{
    /* Any kind but F_SEQ lands in instance, so call it for the two u64 kinds only. */
    return kind == F_SEQ ? &m->seq : &m->instance;
}

static uint32_t* narrowOf(GvlMessage* m, int kind)
{
    return kind == F_VERSION ? &m->version : kind == F_REQUEST ? &m->request : &m->minutes;
}

static int decodeField(Cursor* c, const Field* f, GvlMessage* m)
{
    uint64_t v;
    const uint8_t* at;
    switch (f->kind) {
    case F_SEQ: case F_INSTANCE:
        if (!takeNumber(c, 8, &v)) return GVL_CODEC_TRUNCATED;
        *wideOf(m, f->kind) = v;
        return GVL_CODEC_OK;
    case F_VERSION: case F_REQUEST: case F_MINUTES:
        if (!takeNumber(c, 4, &v)) return GVL_CODEC_TRUNCATED;
        *narrowOf(m, f->kind) = (uint32_t)v;
        return GVL_CODEC_OK;
    case F_SLOT: case F_SAY_SLOT:
        if (!takeNumber(c, 2, &v)) return GVL_CODEC_TRUNCATED;
        m->slot = (uint16_t)v;
        /* The slot is already stored when it is refused, so a message is to be used only after
           GVL_CODEC_OK. */
        return checkSlot(f->kind, m->slot);
    case F_OK:
        if (!takeNumber(c, 1, &v)) return GVL_CODEC_TRUNCATED;
        if (v > 1) return GVL_CODEC_BAD_FLAG;
        m->ok = (uint8_t)v;
        return GVL_CODEC_OK;
    case F_NONCE:
        /* Only the pointer is stored; the nonce stays in the body and lives as long as those bytes
           do. */
        if (!take(c, GVL_NONCE_SIZE, &m->nonce)) return GVL_CODEC_TRUNCATED;
        return GVL_CODEC_OK;
    case F_MAC:
        if (!take(c, GVL_MAC_SIZE, &m->mac)) return GVL_CODEC_TRUNCATED;
        return GVL_CODEC_OK;
    default: { /* texts and blobs */
        if (!takeNumber(c, 2, &v)) return GVL_CODEC_TRUNCATED;
        /* The cap is checked before the bytes are looked for, so an
         * oversized count is refused as such even in a short frame. */
        if (v > f->cap) return GVL_CODEC_OVER_CAP;
        if (!take(c, (size_t)v, &at)) return GVL_CODEC_TRUNCATED;
        int error = checkText(f->kind, at, (size_t)v, f->cap);
        if (error) return error;
        GvlView* view = viewOf(m, f->kind);
        view->data = at;
        view->length = (size_t)v;
        return GVL_CODEC_OK;
    }
    }
}

int gvl_decode(uint16_t type, const uint8_t* body, size_t length, int accept, GvlMessage* out)
{
    /* Cleared before any check, so members the type does not use read as zero or null, and nothing
       of an earlier message is left even when the type is refused. */
    memset(out, 0, sizeof *out);
    const Layout* layout = findLayout(type);
    if (!layout) return GVL_CODEC_UNKNOWN_TYPE;
    if (!(sideOf(type) & accept)) return GVL_CODEC_WRONG_SIDE;
    out->type = type;
    Cursor c = {body, length};
    for (const Field* f = layout->fields; f->kind != F_END; ++f) {
        int error = decodeField(&c, f, out);
        if (error) return error;
    }
    /* The fields must use up the body exactly: an ACK body of 9 bytes leaves one after seq and is
       refused. */
    return c.left == 0 ? GVL_CODEC_OK : GVL_CODEC_TRAILING;
}

/* ---- encoding ---- */

typedef struct Writer {
    /* The encoder's counterpart of Cursor: p is where the next byte goes and left is the room
       behind it. */
    uint8_t* p;
    size_t left;
} Writer;

static int put(Writer* w, const void* bytes, size_t n)
{
    if (w->left < n) return 0;
    /* An empty text may come with a null pointer, which memcpy must not be given even for zero
       bytes. */
    if (n) memcpy(w->p, bytes, n);
    w->p += n;
    w->left -= n;
    return 1;
}

static int putNumber(Writer* w, uint64_t v, size_t n)
{
    uint8_t b[8];
    /* For v = 0x0102 and n = 2 the shifts are 8 and 0, giving 01 02. n must not exceed the 8 bytes
       of b. */
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    return put(w, b, n);
}

static int encodeField(Writer* w, const Field* f, const GvlMessage* m)
{
    /* Stands in for a nonce or MAC the caller left null, so the field keeps its full width. It is
       sized for the larger of the two. */
    static const uint8_t zeros[GVL_NONCE_SIZE > GVL_MAC_SIZE ? GVL_NONCE_SIZE : GVL_MAC_SIZE];
    int ok;
    switch (f->kind) {
    case F_SEQ: ok = putNumber(w, m->seq, 8); break;
    case F_INSTANCE: ok = putNumber(w, m->instance, 8); break;
    case F_VERSION: ok = putNumber(w, m->version, 4); break;
    case F_REQUEST: ok = putNumber(w, m->request, 4); break;
    case F_MINUTES: ok = putNumber(w, m->minutes, 4); break;
    case F_SLOT: case F_SAY_SLOT: {
        int error = checkSlot(f->kind, m->slot);
        if (error) return error;
        ok = putNumber(w, m->slot, 2);
        break;
    }
    case F_OK:
        if (m->ok > 1) return GVL_CODEC_BAD_FLAG;
        ok = putNumber(w, m->ok, 1);
        break;
    case F_NONCE: ok = put(w, m->nonce ? m->nonce : zeros, GVL_NONCE_SIZE); break;
    case F_MAC: ok = put(w, m->mac ? m->mac : zeros, GVL_MAC_SIZE); break;
    default: {
        /* viewOf is shared with the decoder and takes a non-const message; the cast is sound
           because the view is only read here. */
        const GvlView* view = viewOf((GvlMessage*)m, f->kind);
        int error = checkText(f->kind, view->data, view->length, f->cap);
        if (error) return error;
        /* checkText has held the length to a 16-bit cap, so the two-byte count cannot cut it
           short. */
        ok = putNumber(w, view->length, 2) && put(w, view->data, view->length);
        break;
    }
    }
    return ok ? GVL_CODEC_OK : GVL_CODEC_NO_ROOM;
}

int gvl_encode(const GvlMessage* message, uint8_t* out, size_t capacity, size_t* written)
{
    const Layout* layout = findLayout(message->type);
    if (!layout) return GVL_CODEC_UNKNOWN_TYPE;
    if (capacity < GVL_FRAME_HEADER) return GVL_CODEC_NO_ROOM;
    /* The body is written first, leaving room for the header, because the length field is known
       only once all fields are in. On an error out may hold part of a body, and *written is not
       set. */
    Writer w = {out + GVL_FRAME_HEADER, capacity - GVL_FRAME_HEADER};
    for (const Field* f = layout->fields; f->kind != F_END; ++f) {
        int error = encodeField(&w, f, message);
        if (error) return error;
    }
    size_t size = (size_t)(w.p - out);
    /* Every layout fits GVL_MAX_FRAME with its fields at their caps; this
     * keeps it so if a cap ever grows. */
    if (size - 4 > GVL_MAX_FRAME) return GVL_CODEC_FRAME_TOO_LONG;
    Writer head = {out, GVL_FRAME_HEADER};
    /* The length field does not count its own four bytes. A PLAYER_LEAVE is 6 + 10 = 16 bytes in
       all, so it says 12. */
    putNumber(&head, size - 4, 4);
    putNumber(&head, message->type, 2);
    *written = size;
    return GVL_CODEC_OK;
}

/* ---- the frame reader ---- */

void gvl_reader_init(GvlFrameReader* reader, int accept)
{
    /* The buffer needs no clearing, since only its first have bytes are ever read. */
    reader->have = 0;
    reader->accept = accept;
    reader->error = GVL_CODEC_OK;
}

/* Needs four bytes in b. The casts come before the shifts, so a top byte of 0x80 or more does not
   overflow an int. */
static uint32_t frameLength(const uint8_t* b)
{
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

int gvl_reader_push(GvlFrameReader* reader, const uint8_t** bytes, size_t* length, GvlMessage* out)
{
    /* Errors stick: after a refused frame the place where the next one starts is not relied on, so
       no more bytes are taken. */
    if (reader->error) return -reader->error;
    /* A whole frame handed out last time makes room for the next one. */
    if (reader->have >= 4 && reader->have == 4 + (size_t)frameLength(reader->buffer)) reader->have = 0;
    while (*length > 0) {
        size_t want;
        if (reader->have < 4) {
            want = 4 - reader->have;
        } else {
            /* Asks for the rest of this frame and no more, so bytes of the next one stay with the
               caller. With a length field of 12 and 9 bytes held, 4 + 12 - 9 = 7 are wanted. */
            want = 4 + (size_t)frameLength(reader->buffer) - reader->have;
        }
        if (want > *length) want = *length;
        memcpy(reader->buffer + reader->have, *bytes, want);
        reader->have += want;
        *bytes += want;
        *length -= want;
        if (reader->have < 4) return 0;
        uint32_t frame = frameLength(reader->buffer);
        /* Checked as soon as the four length bytes are in and before any body byte is copied. This
           bound is what keeps the memcpy above inside the buffer on the next round. */
        if (frame > GVL_MAX_FRAME) return -(reader->error = GVL_CODEC_FRAME_TOO_LONG);
        if (frame < 2) return -(reader->error = GVL_CODEC_FRAME_TOO_SHORT);
        if (reader->have == 4 + (size_t)frame) {
            uint16_t type = (uint16_t)(reader->buffer[4] << 8 | reader->buffer[5]);
            /* The length field counts the two type bytes, which are not part of the body. */
            int error = gvl_decode(type, reader->buffer + GVL_FRAME_HEADER, frame - 2, reader->accept, out);
            if (error) return -(reader->error = error);
            /* The frame stays in the buffer, as the views in out point there; the next call drops
               it. */
            return 1;
        }
    }
    return 0;
}
