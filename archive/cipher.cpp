// ARCFOUR and the archive cipher: every myencrypt call is one cipher unit
// under the archive key, with a keystream that starts afresh.
#include "archive/archive.h"

#include "kvx_keys.h"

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

void rc4(unsigned char *data, int length, unsigned char *state) {
    unsigned char x = state[256], y = state[257];
    for (int i = 0; i < length; ++i) {
        x = static_cast<unsigned char>(x + 1);
        const unsigned char sx = state[x];
        y = static_cast<unsigned char>(y + sx);
        const unsigned char sy = state[y];
        state[x] = sy;
        state[y] = sx;
        data[i] ^= state[static_cast<unsigned char>(sx + sy)];
    }
    state[256] = x;
    state[257] = y;
}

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
