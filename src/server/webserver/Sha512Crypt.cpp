/*
 * Computes salted, deliberately slow password hashes in the SHA-512-crypt format and compares
 * texts without an early exit. The context functions form a plain SHA-512: init, then input in
 * pieces of whatever size, then finish, after which a context needs a new init. sha512_crypt_r
 * builds the scheme on them, and the other crypt functions differ in who owns the output buffer
 * and how texts are passed. sha512_crypt and std_sha512_crypt share one process-wide buffer behind
 * a mutex, while the "safe" ones allocate a new one.
 */
#include "Sha512Crypt.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kiv {

namespace {

const char kSaltPrefix[] = "$6$";
const char kRoundsPrefix[] = "rounds=";
constexpr std::size_t kSaltLenMax = 16;
constexpr std::size_t kRoundsDefault = 5000;
constexpr std::size_t kRoundsMin = 1000;
constexpr std::size_t kRoundsMax = 999999999;
// Six bits pick one character, from '.' for 0 to 'z' for 63. This order differs from ordinary
// Base64, so a standard encoder can't take its place.
const char kB64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

const uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// Running state of one hash. Between calls buflen stays below 128, and total leaves out the bytes
// still waiting in buffer. The buffer holds two blocks because padding can spill into a second
// one: 112 waiting bytes take 112 + 128 + 16 = 256.
struct Sha512Ctx
{
    uint64_t state[8];
    uint64_t total[2]; // byte count, 128 bits
    std::size_t buflen;
    unsigned char buffer[256];
};

// n has to lie in 1..63: with 0 the left shift would be by 64, which C++ leaves undefined.
inline uint64_t rotr(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

// Zeroes memory in a way the optimiser keeps.
void secureZero(void* data, std::size_t length)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (length--)
        *p++ = 0;
}

void sha512_init_ctx(Sha512Ctx& ctx)
{
    static const uint64_t init[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                     0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                     0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    std::memcpy(ctx.state, init, sizeof(init));
    ctx.total[0] = ctx.total[1] = 0;
    ctx.buflen = 0;
}

// Processes length bytes (a multiple of 128) of whole blocks.
void sha512_process_block(const unsigned char* data, std::size_t length, Sha512Ctx& ctx)
{
    uint64_t w[80];
    ctx.total[0] += length;
    // An unsigned sum smaller than what was added has wrapped, so a carry goes to the high word.
    if (ctx.total[0] < length)
        ++ctx.total[1];
    while (length >= 128)
    {
        // Joining bytes by shifts, high one first, makes the result independent of the host's byte
        // order and of data's alignment.
        for (int t = 0; t < 16; ++t)
        {
            uint64_t v = 0;
            for (int b = 0; b < 8; ++b)
                v = (v << 8) | data[t * 8 + b];
            w[t] = v;
        }
        for (int t = 16; t < 80; ++t)
        {
            const uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
            const uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint64_t a = ctx.state[0], b = ctx.state[1], c = ctx.state[2], d = ctx.state[3];
        uint64_t e = ctx.state[4], f = ctx.state[5], g = ctx.state[6], h = ctx.state[7];
        for (int t = 0; t < 80; ++t)
        {
            const uint64_t S1 = rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41);
            const uint64_t ch = (e & f) ^ (~e & g);
            const uint64_t t1 = h + S1 + ch + K[t] + w[t];
            const uint64_t S0 = rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39);
            const uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint64_t t2 = S0 + maj;
            // The values move down one place starting at h, so that each is copied before it is
            // overwritten; e and a take in the new mix.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        ctx.state[0] += a;
        ctx.state[1] += b;
        ctx.state[2] += c;
        ctx.state[3] += d;
        ctx.state[4] += e;
        ctx.state[5] += f;
        ctx.state[6] += g;
        ctx.state[7] += h;
        data += 128;
        length -= 128;
    }
    // The schedule begins with the raw input, which can be the password.
    secureZero(w, sizeof(w));
}

void sha512_process_bytes(const void* input, std::size_t length, Sha512Ctx& ctx)
{
    const unsigned char* data = static_cast<const unsigned char*>(input);
    // Tops up a started block first. With 100 bytes waiting and 300 new ones, 28 complete the
    // block, 256 are hashed straight from the input and 16 stay in the buffer.
    if (ctx.buflen != 0)
    {
        const std::size_t take = std::min(length, static_cast<std::size_t>(128) - ctx.buflen);
        std::memcpy(ctx.buffer + ctx.buflen, data, take);
        ctx.buflen += take;
        data += take;
        length -= take;
        if (ctx.buflen == 128)
        {
            sha512_process_block(ctx.buffer, 128, ctx);
            ctx.buflen = 0;
        }
    }
    if (length >= 128)
    {
        const std::size_t whole = length & ~static_cast<std::size_t>(127);
        sha512_process_block(data, whole, ctx);
        data += whole;
        length -= whole;
    }
    // Bytes left here mean the buffer is empty, since the top-up either used up the input or
    // completed its block.
    if (length > 0)
    {
        std::memcpy(ctx.buffer, data, length);
        ctx.buflen = length;
    }
}

void sha512_finish_ctx(Sha512Ctx& ctx, unsigned char* digest)
{
    const std::size_t bytes = ctx.buflen;
    // The totals are taken before the final sha512_process_block adds the padded length to
    // ctx.total, as padding must not count in the length field.
    uint64_t total0 = ctx.total[0] + bytes;
    uint64_t total1 = ctx.total[1] + (total0 < bytes ? 1 : 0);
    // Fills up to 16 bytes before a block's end, where the length goes. 3 waiting bytes get 109
    // and end at 128; from 112 on a second block is needed, so 120 bytes get 120 and end at 256.
    const std::size_t pad = bytes >= 112 ? 128 + 112 - bytes : 112 - bytes;
    ctx.buffer[bytes] = 0x80;
    std::memset(ctx.buffer + bytes + 1, 0, pad - 1);
    // Length in bits, big-endian, 128 bits.
    const uint64_t hiBits = (total1 << 3) | (total0 >> 61);
    const uint64_t loBits = total0 << 3;
    for (int i = 0; i < 8; ++i)
    {
        ctx.buffer[bytes + pad + i] = static_cast<unsigned char>(hiBits >> (56 - 8 * i));
        ctx.buffer[bytes + pad + 8 + i] = static_cast<unsigned char>(loBits >> (56 - 8 * i));
    }
    sha512_process_block(ctx.buffer, bytes + pad + 16, ctx);
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 8; ++b)
            digest[i * 8 + b] = static_cast<unsigned char>(ctx.state[i] >> (56 - 8 * b));
}

// salt points into the caller's text and isn't terminated at saltLen, so that text must outlive
// this and the two fields go together.
struct Setting
{
    const char* salt = nullptr;
    std::size_t saltLen = 0;
    std::size_t rounds = kRoundsDefault;
    bool roundsCustom = false;
};

Setting parseSetting(const char* setting)
{
    Setting parsed;
    if (std::strncmp(setting, kSaltPrefix, sizeof(kSaltPrefix) - 1) == 0)
        setting += sizeof(kSaltPrefix) - 1;
    // Without a '$' right after the number the text stays in place as salt. "rounds=500$ab" gives
    // salt "ab" and 1000 rounds, and the clamped number is the one written to the output.
    if (std::strncmp(setting, kRoundsPrefix, sizeof(kRoundsPrefix) - 1) == 0)
    {
        const char* num = setting + sizeof(kRoundsPrefix) - 1;
        char* endp = nullptr;
        const unsigned long long srounds = std::strtoull(num, &endp, 10);
        if (*endp == '$')
        {
            setting = endp + 1;
            parsed.rounds = static_cast<std::size_t>(
                std::max<unsigned long long>(kRoundsMin, std::min<unsigned long long>(srounds, kRoundsMax)));
            parsed.roundsCustom = true;
        }
    }
    parsed.salt = setting;
    // The salt ends at the next '$', so a complete stored hash can serve as the setting that
    // recomputes it.
    parsed.saltLen = std::min(std::strcspn(setting, "$"), kSaltLenMax);
    return parsed;
}

std::size_t neededSize(const Setting& setting)
{
    // Nine digits are counted even for a shorter number: an 8-character salt with custom rounds
    // needs 3 + 17 + 8 + 1 + 86 + 1 = 116, the final NUL included.
    return 3 + (setting.roundsCustom ? 7 + 9 + 1 : 0) + setting.saltLen + 1 + 86 + 1;
}

// Writes n characters, lowest six bits first. The bytes 0, 0, 1 give "/...", as index 1 is '/' and
// index 0 is '.'.
char* b64From24bit(char* out, std::size_t& room, unsigned b2, unsigned b1, unsigned b0, int n)
{
    unsigned w = (b2 << 16) | (b1 << 8) | b0;
    while (n-- > 0 && room > 0)
    {
        *out++ = kB64[w & 0x3f];
        --room;
        w >>= 6;
    }
    return out;
}

std::mutex s_sharedBufferMutex;
char* s_sharedBuffer = nullptr;
std::size_t s_sharedBufferSize = 0;

} // namespace

// Derives digest B from key and salt, digest A from B, then the sequences P and S, and runs the
// rounds over them. The scheme fixes these steps and their order. NUL bytes in the key count,
// whereas setting ends at its first NUL.
char* sha512_crypt_r(const char* key, uint64_t keyLength, const char* setting, char* buffer, int size)
{
    if (!key || !setting || !buffer || size <= 0)
    {
        errno = EINVAL;
        return nullptr;
    }
    const Setting parsed = parseSetting(setting);
    const std::size_t keyLen = static_cast<std::size_t>(keyLength);
    const std::size_t saltLen = parsed.saltLen;

    unsigned char altResult[64];
    unsigned char tempResult[64];
    Sha512Ctx ctx;
    Sha512Ctx altCtx;

    // Digest B = H(key salt key).
    sha512_init_ctx(altCtx);
    sha512_process_bytes(key, keyLen, altCtx);
    sha512_process_bytes(parsed.salt, saltLen, altCtx);
    sha512_process_bytes(key, keyLen, altCtx);
    sha512_finish_ctx(altCtx, altResult);

    // Digest A.
    sha512_init_ctx(ctx);
    sha512_process_bytes(key, keyLen, ctx);
    sha512_process_bytes(parsed.salt, saltLen, ctx);
    std::size_t cnt;
    // Adds as many bytes of B as the key has, repeating it as needed: a 100-byte key takes 64 and
    // then 36.
    for (cnt = keyLen; cnt > 64; cnt -= 64)
        sha512_process_bytes(altResult, 64, ctx);
    sha512_process_bytes(altResult, cnt, ctx);
    // Walks the bits of the key length from the lowest: length 5, binary 101, adds B, then the
    // key, then B.
    for (cnt = keyLen; cnt > 0; cnt >>= 1)
    {
        if ((cnt & 1) != 0)
            sha512_process_bytes(altResult, 64, ctx);
        else
            sha512_process_bytes(key, keyLen, ctx);
    }
    sha512_finish_ctx(ctx, altResult);

    // Byte sequence P.
    sha512_init_ctx(altCtx);
    for (cnt = 0; cnt < keyLen; ++cnt)
        sha512_process_bytes(key, keyLen, altCtx);
    sha512_finish_ctx(altCtx, tempResult);
    // The extra byte keeps the request above zero for an empty key, where malloc(0) may return
    // null and look like a lack of memory.
    unsigned char* pBytes = static_cast<unsigned char*>(std::malloc(keyLen + 1));
    if (!pBytes)
    {
        errno = ENOMEM;
        return nullptr;
    }
    for (cnt = 0; cnt + 64 <= keyLen; cnt += 64)
        std::memcpy(pBytes + cnt, tempResult, 64);
    std::memcpy(pBytes + cnt, tempResult, keyLen - cnt);

    // Byte sequence S.
    sha512_init_ctx(altCtx);
    // Digest A's first byte sets the count, 16 to 271 repeats, so altResult must still hold A
    // here.
    for (cnt = 0; cnt < 16u + altResult[0]; ++cnt)
        sha512_process_bytes(parsed.salt, saltLen, altCtx);
    sha512_finish_ctx(altCtx, tempResult);
    unsigned char sBytes[kSaltLenMax + 1];
    std::memcpy(sBytes, tempResult, saltLen);

    // The rounds form a chain through altResult, so they can't be skipped or reordered. Round 0
    // hashes digest and P; round 1 hashes P, S, P and digest.
    for (cnt = 0; cnt < parsed.rounds; ++cnt)
    {
        sha512_init_ctx(ctx);
        if ((cnt & 1) != 0)
            sha512_process_bytes(pBytes, keyLen, ctx);
        else
            sha512_process_bytes(altResult, 64, ctx);
        if (cnt % 3 != 0)
            sha512_process_bytes(sBytes, saltLen, ctx);
        if (cnt % 7 != 0)
            sha512_process_bytes(pBytes, keyLen, ctx);
        if ((cnt & 1) != 0)
            sha512_process_bytes(altResult, 64, ctx);
        else
            sha512_process_bytes(pBytes, keyLen, ctx);
        sha512_finish_ctx(ctx, altResult);
    }

    char* result = nullptr;
    // This one test covers the copies below, which have no size checks of their own.
    if (static_cast<std::size_t>(size) >= neededSize(parsed))
    {
        std::size_t room = static_cast<std::size_t>(size);
        char* out = buffer;
        std::memcpy(out, kSaltPrefix, 3);
        out += 3;
        room -= 3;
        if (parsed.roundsCustom)
        {
            const int n = std::snprintf(out, room, "%s%zu$", kRoundsPrefix, parsed.rounds);
            out += n;
            room -= static_cast<std::size_t>(n);
        }
        std::memcpy(out, parsed.salt, saltLen);
        out += saltLen;
        room -= saltLen;
        *out++ = '$';
        --room;
        const unsigned char* r = altResult;
        // A row names three digest bytes that become four characters. The 21 rows cover bytes 0 to
        // 62 and byte 63 gives the last two characters, 21 * 4 + 2 = 86.
        static const int order[21][3] = {
            {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},  {6, 27, 48},
            {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32}, {12, 33, 54}, {34, 55, 13},
            {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38}, {18, 39, 60}, {40, 61, 19}, {62, 20, 41}};
        for (const auto& o : order)
            out = b64From24bit(out, room, r[o[0]], r[o[1]], r[o[2]], 4);
        out = b64From24bit(out, room, 0, 0, r[63], 2);
        *out = '\0';
        result = buffer;
    }
    else
        errno = ERANGE;

    // Success and ERANGE both pass through here, so key-derived values are wiped before their
    // memory is reused.
    secureZero(altResult, sizeof(altResult));
    secureZero(tempResult, sizeof(tempResult));
    secureZero(&ctx, sizeof(ctx));
    secureZero(&altCtx, sizeof(altCtx));
    secureZero(pBytes, keyLen + 1);
    secureZero(sBytes, sizeof(sBytes));
    std::free(pBytes);
    return result;
}

// The result is the shared buffer: the caller must not free it and has to copy it before the next
// call, which may overwrite or release it.
char* sha512_crypt(const char* key, uint64_t keyLength, const char* setting)
{
    std::lock_guard<std::mutex> lock(s_sharedBufferMutex);
    // The fixed parts take at most 3 + 17 + 1 + 86 + 1 = 108 bytes, which leaves one spare.
    const std::size_t needed = std::min(std::strlen(setting), kSaltLenMax) + 109;
    if (s_sharedBufferSize < needed)
    {
        std::free(s_sharedBuffer);
        s_sharedBuffer = static_cast<char*>(std::malloc(needed));
        // Size 0 after a failed allocation makes the next call try again.
        s_sharedBufferSize = s_sharedBuffer ? needed : 0;
        if (!s_sharedBuffer)
            return nullptr;
    }
    return sha512_crypt_r(key, keyLength, setting, s_sharedBuffer, static_cast<int>(s_sharedBufferSize));
}

// The setting must not be null, because strlen reads it before sha512_crypt_r can test it.
char* sha512_crypt_safe(const char* key, uint64_t keyLength, const char* setting)
{
    const std::size_t size = std::min(std::strlen(setting), kSaltLenMax) + 109;
    char* buffer = static_cast<char*>(std::malloc(size));
    if (!buffer)
        return nullptr;
    char* result = sha512_crypt_r(key, keyLength, setting, buffer, static_cast<int>(size));
    if (!result)
        std::free(buffer);
    return result;
}

char* std_sha512_crypt(const std::string& key, const std::string& setting)
{
    return sha512_crypt(key.data(), key.size(), setting.c_str());
}

char* std_sha512_crypt_safe(const std::string& key, const std::string& setting)
{
    return sha512_crypt_safe(key.data(), key.size(), setting.c_str());
}

// A successful result starts with "$6$", so an empty string can't be mistaken for one.
std::string sha512CryptString(const std::string& key, const std::string& setting)
{
    char* crypted = std_sha512_crypt_safe(key, setting);
    if (!crypted)
        return std::string();
    std::string result(crypted);
    secureZero(crypted, result.size());
    std::free(crypted);
    return result;
}

// Unequal lengths mark diff at the start; otherwise zero padding would make "a" equal to "a" plus
// a NUL byte. Two empty texts are equal, so a failed sha512CryptString has to be recognised before
// comparing.
bool constantTimeEquals(const std::string& a, const std::string& b)
{
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i)
    {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

} // namespace kiv
