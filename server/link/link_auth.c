/* link_auth.c -- the two MACs of the link's handshake, HMAC-SHA256 through
 * OpenSSL's EVP_MAC, over the labelled fields link_proto.h lists. */
#include "gvlink/link_codec.h"

#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

/* Computes the two handshake MACs by feeding a list of byte runs into one HMAC-SHA256, so the
   fields need not be joined in a buffer first. Both entry points build a local array of Piece in
   the order the protocol fixes and hand it to hmacPieces, which does the OpenSSL work. The pieces
   are hashed without their lengths; only server_id varies in size for a given label, and it comes
   last, so every other field keeps a fixed place. */
typedef struct Piece {
    const void* bytes;
    size_t length;
} Piece;

/* Returns 0 only when every piece was taken and a full 32-byte MAC came out; any failing step
   leaves result at -1. */
static int hmacPieces(const uint8_t* secret, size_t secret_length, const Piece* pieces, size_t count,
                      uint8_t mac[GVL_MAC_SIZE])
{
    int result = -1;
    EVP_MAC* algorithm = EVP_MAC_fetch(NULL, "HMAC", NULL);
    EVP_MAC_CTX* ctx = algorithm ? EVP_MAC_CTX_new(algorithm) : NULL;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_init(ctx, secret, secret_length, params)) {
        size_t i = 0;
        while (i < count && EVP_MAC_update(ctx, pieces[i].bytes, pieces[i].length)) ++i;
        size_t written = 0;
        if (i == count && EVP_MAC_final(ctx, mac, &written, GVL_MAC_SIZE) && written == GVL_MAC_SIZE)
            result = 0;
    }
    /* Both frees accept null, so the failure paths need no branches. */
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(algorithm);
    return result;
}

int gvl_auth_mac(const uint8_t* secret, size_t secret_length,
                 const uint8_t server_nonce[GVL_NONCE_SIZE], const uint8_t client_nonce[GVL_NONCE_SIZE],
                 uint64_t instance, const char* server_id, size_t server_id_length,
                 uint8_t mac[GVL_MAC_SIZE])
{
    uint8_t instanceBytes[8];
    /* Most significant byte first, whatever the host's order: instance 0x0102 ends in the bytes 01
       02. */
    for (int i = 0; i < 8; ++i) instanceBytes[i] = (uint8_t)(instance >> (56 - 8 * i));
    const Piece pieces[] = {{GVL_AUTH_LABEL, strlen(GVL_AUTH_LABEL)},
                            {server_nonce, GVL_NONCE_SIZE},
                            {client_nonce, GVL_NONCE_SIZE},
                            {instanceBytes, sizeof instanceBytes},
                            {server_id, server_id_length}};
    return hmacPieces(secret, secret_length, pieces, sizeof pieces / sizeof pieces[0], mac);
}

int gvl_ok_mac(const uint8_t* secret, size_t secret_length,
               const uint8_t client_nonce[GVL_NONCE_SIZE], const uint8_t server_nonce[GVL_NONCE_SIZE],
               const char* server_id, size_t server_id_length, uint8_t mac[GVL_MAC_SIZE])
{
    /* The client nonce comes first here, the reverse of gvl_auth_mac. */
    const Piece pieces[] = {{GVL_OK_LABEL, strlen(GVL_OK_LABEL)},
                            {client_nonce, GVL_NONCE_SIZE},
                            {server_nonce, GVL_NONCE_SIZE},
                            {server_id, server_id_length}};
    return hmacPieces(secret, secret_length, pieces, sizeof pieces / sizeof pieces[0], mac);
}
