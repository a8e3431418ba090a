#include "uds/SecurityAccessKey.h"

#include "core/DebugPrinting.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace {

const DebugPrinting debug_print(true);
constexpr int kBlock = 16;

} // namespace

SecretBytes::SecretBytes(QByteArray bytes)
    : m_bytes(std::move(bytes))
{
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes = QByteArray();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        clear();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes = QByteArray();
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    clear();
}

void SecretBytes::clear()
{
    wipe(m_bytes);
}

void SecretBytes::wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty() && !bytes.isSharedWith(QByteArray()))
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes = QByteArray();
}

EncryptPassword::EncryptPassword(const QByteArray& key, const QByteArray& seed)
{
    auto fail = [](const char* why) {
        debug_print.error(QStringLiteral("In EncryptPassword: ") + QLatin1String(why));
    };
    if (key.size() != kBlock) {
        fail("the key is not 16 bytes (128 bits) long");
        return;
    }
    if (seed.isEmpty() || seed.size() > kBlock) {
        fail("the seed is not one block of at most 16 bytes");
        return;
    }
    SecretBytes block(seed.leftJustified(kBlock, '\0'));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(2 * kBlock, '\0');
    int n = 0, tail = 0;
    const bool ok = ctx
        && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
               reinterpret_cast<const unsigned char*>(key.constData()), nullptr)
            == 1
        && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1
        && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
               reinterpret_cast<const unsigned char*>(block.bytes().constData()), kBlock)
            == 1
        && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1
        && n + tail == kBlock;
    if (!ok) {
        SecretBytes::wipe(out);
        fail("the AES-128-ECB encryption failed");
        return;
    }
    out.truncate(kBlock);
    data = SecretBytes(std::move(out));
}
