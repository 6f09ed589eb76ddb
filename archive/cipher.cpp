// ARCFOUR and the archive cipher: every myencrypt call is one cipher unit
// under the archive key, with a keystream that starts afresh.
#include "archive/archive.h"

#include "kvx_keys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSeedLength = 8;
constexpr int kKeyLength = 45;  // the archive key's length; it may hold zero bytes
static_assert(sizeof(KVX_KEY_SEED) - 1 == kSeedLength, "KVX_KEY_SEED must have 8 characters");
static_assert(sizeof(KVX_KEY_MATERIAL) - 1 == kKeyLength, "KVX_KEY_MATERIAL must have 45 characters");

// Only the addresses of these texts matter: they make the two words of the
// cipher switch differ.
const char kSwitchOn[] = "kvx cipher switch: on";
const char kSwitchOff[] = "kvx cipher switch: off";

unsigned char *archive_key = nullptr;  // built on first use, never released

// The key material enciphered under the key seed. Not locked: the first call
// comes from the start-up thread before any other thread exists.
const unsigned char *get_archive_key() {
    if (!archive_key) {
        auto *buf = static_cast<unsigned char *>(std::malloc(kKeyLength + 1));
        if (!buf) std::abort();
        std::memcpy(buf, KVX_KEY_MATERIAL, kKeyLength + 1);
        unsigned char state[258];
        prepare_key(reinterpret_cast<const unsigned char *>(KVX_KEY_SEED), kSeedLength, state);
        rc4(buf, kKeyLength, state);
        archive_key = buf;
    }
    return archive_key;
}

} // namespace

extern "C" {

const char *kvx_cipher_switch[2] = {kSwitchOff, KVX_CIPHER_ON ? kSwitchOn : kSwitchOff};

void prepare_key(const unsigned char *key, int key_length, unsigned char *state) {
    for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
    state[256] = 0;
    state[257] = 0;
    if (key_length < 1) return;
    unsigned j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + state[i] + key[i % key_length]) & 0xff;
        unsigned char t = state[i];
        state[i] = state[j];
        state[j] = t;
    }
}

// One keystream step: swaps S[x] and S[y] and yields the keystream byte.
// The indices are full-width and masked, so S is addressed base + index.
#define KVX_RC4_STEP(ks, shift)                                                \
    do {                                                                       \
        x = (x + 1) & 0xff;                                                    \
        const unsigned sx = state[x];                                          \
        y = (y + sx) & 0xff;                                                   \
        const unsigned sy = state[y];                                          \
        state[x] = static_cast<unsigned char>(sy);                             \
        state[y] = static_cast<unsigned char>(sx);                             \
        ks |= static_cast<uint64_t>(state[(sx + sy) & 0xff]) << (shift);      \
    } while (0)

void rc4(unsigned char *data, int length, unsigned char *state) {
    unsigned x = state[256], y = state[257];
    int i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight keystream bytes gathered into one word and XORed with one load
    // and one store: a third faster than a read-modify-write per byte.
    for (; i + 8 <= length; i += 8) {
        uint64_t ks = 0;
        KVX_RC4_STEP(ks, 0);
        KVX_RC4_STEP(ks, 8);
        KVX_RC4_STEP(ks, 16);
        KVX_RC4_STEP(ks, 24);
        KVX_RC4_STEP(ks, 32);
        KVX_RC4_STEP(ks, 40);
        KVX_RC4_STEP(ks, 48);
        KVX_RC4_STEP(ks, 56);
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        word ^= ks;
        std::memcpy(data + i, &word, sizeof word);
    }
#endif
    for (; i < length; ++i) {
        uint64_t ks = 0;
        KVX_RC4_STEP(ks, 0);
        data[i] ^= static_cast<unsigned char>(ks);
    }
    state[256] = static_cast<unsigned char>(x);
    state[257] = static_cast<unsigned char>(y);
}

#undef KVX_RC4_STEP

int kvx_cipher_is_on(void) {
    return kvx_cipher_switch[0] != kvx_cipher_switch[1];
}

int kvx_cipher_unit_start(unsigned char *state) {
    if (!kvx_cipher_is_on()) return 0;
    prepare_key(get_archive_key(), kKeyLength, state);
    return 1;
}

void myencrypt(unsigned char *data, int length) {
    unsigned char state[258];
    if (!kvx_cipher_unit_start(state)) return;
    rc4(data, length, state);
}

} // extern "C"
