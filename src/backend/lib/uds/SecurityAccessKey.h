#pragma once

// The Security Access key: AES-128 in ECB mode, without padding, of the
// controller's seed (zero-padded to 16 bytes) under the 16-byte key the user
// typed (its UTF-8 form). Computed through OpenSSL's EVP interface.
//
// Key material never reaches the log and is wiped (OPENSSL_cleanse) when
// the object holding it goes.

#include <QByteArray>

// Bytes that are wiped when they are replaced, cleared or destroyed.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArray bytes);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    const QByteArray& bytes() const { return m_bytes; }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    int size() const { return m_bytes.size(); }
    void clear();

    // Wipes a byte array in place (its own, unshared buffer) and empties it.
    static void wipe(QByteArray& bytes);

private:
    QByteArray m_bytes;
};

class EncryptPassword {
public:
    // Computes the key; on failure logs "In EncryptPassword: {err}" at ERROR
    // (never any key material) and leaves `data` empty.
    EncryptPassword(const QByteArray& key, const QByteArray& seed);

    // The 16-byte key to send; empty when it could not be computed.
    SecretBytes data;
};
