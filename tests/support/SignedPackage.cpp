#include "support/SignedPackage.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Setup.Crypto/Base64.h"

namespace Setup::Tests {

TestSigningKey TestSigningKey::Generate(const char* curve) {
    TestSigningKey k;
    k.key_.reset(EVP_EC_gen(curve), EVP_PKEY_free);
    if (!k.key_) throw std::runtime_error("key generation failed");
    return k;
}

std::vector<std::uint8_t> TestSigningKey::SpkiDer() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_.get(), &der);
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::string TestSigningKey::SpkiBase64() const { return Crypto::EncodeBase64(SpkiDer()); }

std::string TestSigningKey::SignBase64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed");
    std::vector<std::uint8_t> sig(length);
    if (EVP_DigestSign(ctx.get(), sig.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("signing failed");
    sig.resize(length);
    return Crypto::EncodeBase64(sig);
}

void WriteZip(const std::string& path, const std::vector<PackageEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("cannot create " + path);
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(zip, e.Data.data(), e.Data.size(), 0);
        zip_int64_t index = zip_file_add(zip, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zip_discard(zip);
            throw std::runtime_error("cannot add " + e.Name);
        }
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        throw std::runtime_error("cannot write " + path);
    }
}

void WriteSignedPackage(const std::string& path, const std::string& manifestJson, const TestSigningKey& key,
                        const std::string& signatureEntry, const std::vector<PackageEntry>& extra) {
    std::vector<PackageEntry> entries{{"manifest.json", manifestJson}};
    if (!signatureEntry.empty()) entries.push_back({signatureEntry, key.SignBase64(manifestJson)});
    entries.insert(entries.end(), extra.begin(), extra.end());
    WriteZip(path, entries);
}

void PatchBytes(const std::string& path, const std::string& from, const std::string& to) {
    if (from.size() != to.size()) throw std::invalid_argument("PatchBytes needs equal lengths");
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace Setup::Tests
