// Per-user data protection: AES-256-GCM under a random key in the user's data folder.
//
// Sealed text: kProtectedMark + base64(12-byte IV | ciphertext | 16-byte tag). The key file holds
// 32 raw bytes, mode 0600, and is created atomically (written under a temporary name, then
// linked into place), so two processes starting at once end up with the same key and nobody
// ever reads a half-written one.

#include "platform/Platform.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Corvan {
namespace Platform {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;

using Bytes = std::vector<unsigned char>;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Wipes key material when it goes out of scope.
struct Key {
    unsigned char bytes[kKeySize];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool readKeyFile(const std::string& path, Key& key) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0)
        return false;
    std::size_t got = 0;
    while (got < kKeySize) {
        ssize_t n = ::read(f.fd, key.bytes + got, kKeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    unsigned char extra;
    return ::read(f.fd, &extra, 1) == 0; // a key file of any other length is not ours
}

bool createKeyFile(const std::string& path, Key& key) {
    if (RAND_bytes(key.bytes, kKeySize) != 1)
        return false;
    // A unique temporary name per attempt: threads of one process may race here as well.
    std::vector<char> tmpl(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    tmpl.insert(tmpl.end(), suffix.begin(), suffix.end());
    tmpl.push_back('\0');
    {
        Fd f(::mkostemp(tmpl.data(), O_CLOEXEC)); // mode 0600
        if (f.fd < 0)
            return false;
        std::size_t done = 0;
        while (done < kKeySize) {
            ssize_t n = ::write(f.fd, key.bytes + done, kKeySize - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::unlink(tmpl.data());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(f.fd) != 0) {
            ::unlink(tmpl.data());
            return false;
        }
    }
    int linked = ::link(tmpl.data(), path.c_str());
    int linkErrno = errno;
    ::unlink(tmpl.data());
    if (linked == 0)
        return true;
    // Someone else created the key meanwhile: theirs wins.
    return linkErrno == EEXIST && readKeyFile(path, key);
}

bool loadKey(Key& key, bool create) {
    const std::string path = protectionKeyPath();
    if (readKeyFile(path, key))
        return true;
    if (!create)
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) // made meanwhile by another thread, or damaged: never replace
        return readKeyFile(path, key);   // it, values sealed with it would be lost
    if (!ensurePrivateFolder(dataFolder()))
        return false;
    return createKeyFile(path, key);
}

std::string toBase64(const Bytes& data) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc.rdbuf()->setLineLength(0);
    enc.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    enc.close();
    return out.str();
}

bool fromBase64(const std::string& text, Bytes& data) {
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok)
            return false;
    }
    try {
        std::istringstream in(text);
        Poco::Base64Decoder dec(in);
        data.assign(std::istreambuf_iterator<char>(dec), std::istreambuf_iterator<char>());
        return !dec.bad();
    } catch (...) {
        return false;
    }
}

} // namespace

std::string protectionKeyPath() {
    return dataFolder() + "/protect.key";
}

bool removeProtectionKey() {
    const std::string path = protectionKeyPath();
    {
        // Overwritten first: the folder may sit on a disk that keeps what was unlinked.
        Fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (f.fd >= 0) {
            const unsigned char zeros[kKeySize] = {};
            if (::write(f.fd, zeros, sizeof zeros) == static_cast<ssize_t>(sizeof zeros))
                (void)::fsync(f.fd);
        }
    }
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool isProtected(const std::string& stored) {
    return stored.rfind(kProtectedMark, 0) == 0;
}

bool protectData(const std::string& plain, std::string& sealed) {
    Key key;
    if (!loadKey(key, true))
        return false;
    Bytes out(kIvSize + plain.size() + kTagSize);
    if (RAND_bytes(out.data(), kIvSize) != 1)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0, total = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, out.data()) != 1)
        return false;
    if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + kIvSize, &len,
                                            reinterpret_cast<const unsigned char*>(plain.data()),
                                            static_cast<int>(plain.size())) != 1)
        return false;
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvSize + total, &len) != 1)
        return false;
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kIvSize + total) != 1)
        return false;
    out.resize(kIvSize + static_cast<std::size_t>(total) + kTagSize);
    sealed = kProtectedMark + toBase64(out);
    return true;
}

std::string unprotectData(const std::string& stored) {
    if (!isProtected(stored))
        return stored;
    Bytes in;
    if (!fromBase64(stored.substr(std::char_traits<char>::length(kProtectedMark)), in) ||
        in.size() < kIvSize + kTagSize)
        return stored;
    Key key;
    if (!loadKey(key, false))
        return stored;
    const std::size_t cipherLen = in.size() - kIvSize - kTagSize;
    Bytes plain(cipherLen + 16);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0, total = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, in.data()) != 1)
        return stored;
    if (cipherLen > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in.data() + kIvSize,
                                           static_cast<int>(cipherLen)) != 1)
        return stored;
    total = len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, in.data() + kIvSize + cipherLen) != 1)
        return stored;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) != 1)
        return stored; // authentication failed: not ours, or altered
    total += len;
    std::string result(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(total));
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

} // namespace Platform
} // namespace Corvan
