// ARCFOUR against published vectors, and the archive cipher's units.
#include "archive/archive.h"

#include "kvx_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Two hex digits make one byte, and a trailing odd digit is ignored.
Bytes from_hex(const std::string &hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes rc4_with(const Bytes &key, Bytes data) {
    // rc4 advances this state in place. Passing the same state to a second call therefore
    // continues the keystream.
    unsigned char state[258];
    prepare_key(key.data(), static_cast<int>(key.size()), state);
    rc4(data.data(), static_cast<int>(data.size()), state);
    return data;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Bytes run from, from+1, and so on, wrapping modulo 256. For example, counting(0, 300) repeats 0
// to 43 after 255.
Bytes counting(int from, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(from + i));
    return b;
}

// The archive key as the format defines it: the key material enciphered
// under the key seed.
Bytes archive_key() { return rc4_with(text(KVX_KEY_SEED), text(KVX_KEY_MATERIAL)); }

// The cipher switch turned off for one scope (both words equal).
struct CipherOff {
    // The second switch word is saved at construction and restored when the scope ends, so later
    // tests see the build's setting again.
    const char *saved = kvx_cipher_switch[1];
    CipherOff() { kvx_cipher_switch[1] = kvx_cipher_switch[0]; }
    ~CipherOff() { kvx_cipher_switch[1] = saved; }
};

TEST(Rc4, PublishedVectors) {
    struct Case {
        Bytes key, plain;
        std::string cipher_hex;
    };
    // The last three cases schedule keys 1, 2, and so on, of 5, 16 and 32 bytes, and encipher 16
    // zero bytes with each.
    const Case cases[] = {
        {text("Key"), text("Plaintext"), "bbf316e8d940af0ad3"},
        {text("Wiki"), text("pedia"), "1021bf0420"},
        {text("Secret"), text("Attack at dawn"), "4543cb48deea40ac797757fb1333"},
        {counting(1, 5), Bytes(16), "b2396305f03dc027ccc3524a0a1118a8"},
        {counting(1, 16), Bytes(16), "9ac7cc9a609d1ef7b2932899cde41b97"},
        {counting(1, 32), Bytes(16), "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    };
    for (const Case &c : cases) EXPECT_EQ(rc4_with(c.key, c.plain), from_hex(c.cipher_hex)) << c.cipher_hex;

    // A 256-byte key made of the 32-byte key repeated schedules the same.
    Bytes long_key;
    // 8 × 32 = 256 bytes. Key scheduling indexes the key by i % length for i below 256, so this
    // key gives the same bytes as the 32-byte one.
    for (int i = 0; i < 8; ++i) {
        Bytes k = counting(1, 32);
        long_key.insert(long_key.end(), k.begin(), k.end());
    }
    EXPECT_EQ(rc4_with(long_key, Bytes(16)), from_hex("eaa6bd25880bf93d3f5d1e4ca2611d91"));
}

TEST(Rc4, TwoCallsOnOneStateContinueTheKeystream) {
    Bytes data = text("Attack at dawn");
    unsigned char state[258];
    prepare_key(text("Secret").data(), 6, state);
    // Enciphering 6 bytes and then the remaining 8 with one state must equal the single 14-byte
    // vector above.
    rc4(data.data(), 6, state);
    rc4(data.data() + 6, static_cast<int>(data.size()) - 6, state);
    rc4(data.data(), 0, state);  // length 0 changes nothing
    EXPECT_EQ(data, from_hex("4543cb48deea40ac797757fb1333"));
}

TEST(ArchiveCipher, SwitchMatchesTheBuild) {
    EXPECT_EQ(kvx_cipher_is_on(), KVX_CIPHER_ON);
}

TEST(ArchiveCipher, UsesAllFortyFiveBytesOfTheArchiveKey) {
    if (!kvx_cipher_is_on()) GTEST_SKIP() << "built with the cipher off";
    const Bytes key = archive_key();
    // rc4 keeps the length, so the key is as long as KVX_KEY_MATERIAL. The test requires that
    // length to be 45.
    ASSERT_EQ(key.size(), 45u);
    Bytes data = counting(0, 300);
    Bytes expected = rc4_with(key, data);
    // One myencrypt call must equal a one-shot ARCFOUR with the whole key, starting from a freshly
    // scheduled state.
    myencrypt(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(data, expected);

    // The default key settings put a zero byte inside the key; a key cut at
    // it would give another keystream.
    const auto zero = std::find(key.begin(), key.end(), 0);
    // A zero in the first position is skipped, because cutting the key there would leave it empty.
    if (zero != key.end() && zero != key.begin()) {
        EXPECT_NE(rc4_with(Bytes(key.begin(), zero), counting(0, 300)), expected);
    }
}

TEST(ArchiveCipher, EveryCallIsOneUnit) {
    if (!kvx_cipher_is_on()) GTEST_SKIP() << "built with the cipher off";
    // The buffer is two halves of 1024000 bytes. Enciphering it in one call and in two calls gives
    // equal first halves but different second halves, because each call starts the keystream
    // afresh.
    const int half = 1024000;
    Bytes plain(2 * half);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7);

    Bytes whole = plain;
    myencrypt(whole.data(), 2 * half);
    Bytes halves = plain;
    myencrypt(halves.data(), half);
    myencrypt(halves.data() + half, half);

    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + half, halves.begin()));
    EXPECT_FALSE(std::equal(whole.begin() + half, whole.end(), halves.begin() + half));
    EXPECT_NE(whole, plain);

    // The keystream is XORed, so applying the same call again undoes it.
    myencrypt(whole.data(), 2 * half);  // twice restores
    EXPECT_EQ(whole, plain);

    Bytes one{0x41};
    // A length of 0 leaves the byte alone.
    myencrypt(one.data(), 0);
    EXPECT_EQ(one, Bytes{0x41});
}

TEST(ArchiveCipher, SwitchOffLeavesDataUnchanged) {
    // The switch stays off until the end of the test body, where CipherOff's destructor puts it
    // back.
    CipherOff off;
    EXPECT_EQ(kvx_cipher_is_on(), 0);
    Bytes data = counting(0, 100);
    myencrypt(data.data(), 100);
    EXPECT_EQ(data, counting(0, 100));
    unsigned char state[258];
    EXPECT_EQ(kvx_cipher_unit_start(state), 0);
}

} // namespace
