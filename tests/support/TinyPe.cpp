#include "support/TinyPe.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace TestSupport {
namespace {

struct Out {
    std::string b;
    size_t Pos() const { return b.size(); }
    void U8(uint32_t v) { b += char(v & 0xFF); }
    void U16(uint32_t v) { U8(v), U8(v >> 8); }
    void U32(uint32_t v) { U16(v), U16(v >> 16); }
    void Bytes(const std::string& s) { b += s; }
    void Zeros(size_t n) { b.append(n, '\0'); }
    void PadTo(size_t n) { Zeros(n > b.size() ? n - b.size() : 0); }
    void Align4() { PadTo((b.size() + 3) & ~size_t(3)); }
    void Put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i) & 0xFF);
    }
};

struct Heap {
    std::string data = std::string(1, '\0');
    uint32_t AddString(const std::string& s) {
        uint32_t at = uint32_t(data.size());
        data += s;
        data += '\0';
        return at;
    }
    uint32_t AddBlob(const std::string& s) {
        uint32_t at = uint32_t(data.size());
        if (s.size() >= 0x80) throw std::logic_error("blob too long for the tiny writer");
        data += char(s.size());
        data += s;
        return at;
    }
};

std::string AttributeValue(const std::string& text) {
    std::string v = {char(1), char(0)};
    if (text.size() >= 0x80) throw std::logic_error("value too long for the tiny writer");
    v += char(text.size());
    v += text;
    v += std::string(2, '\0');  // no named arguments
    return v;
}

}  // namespace

TinyPe WriteTinyPe(const TinyPeOptions& options) {
    TinyPe pe;
    Heap strings, blobs;
    const uint32_t moduleName = strings.AddString("Tiny.dll");
    const uint32_t reflection = strings.AddString("System.Reflection");
    const uint32_t ctor = strings.AddString(".ctor");
    const uint32_t assemblyName = strings.AddString("Tiny");
    const uint32_t ctorSig = blobs.AddBlob(std::string("\x20\x01\x01\x0e", 4));

    struct Attribute {
        uint32_t typeName, value;
    };
    std::vector<Attribute> attributes;
    if (options.FileVersion)
        attributes.push_back({strings.AddString("AssemblyFileVersionAttribute"),
                              blobs.AddBlob(AttributeValue(*options.FileVersion))});
    if (options.InformationalVersion)
        attributes.push_back({strings.AddString("AssemblyInformationalVersionAttribute"),
                              blobs.AddBlob(AttributeValue(*options.InformationalVersion))});
    while (strings.data.size() % 4) strings.data += '\0';
    while (blobs.data.size() % 4) blobs.data += '\0';
    const uint32_t n = uint32_t(attributes.size());

    Out o;
    // DOS header.
    pe.Structures["dos"] = 0;
    o.Bytes("MZ");
    o.PadTo(0x3C);
    pe.Fields["e_lfanew"] = o.Pos();
    o.U32(0x40);
    // PE signature and COFF header.
    pe.Structures["pe"] = o.Pos();
    o.Bytes(std::string("PE\0\0", 4));
    o.U16(0x14C), o.U16(1), o.U32(0), o.U32(0), o.U32(0), o.U16(224), o.U16(0x2102);
    // Optional header (PE32) with 16 data directories.
    pe.Structures["optional"] = o.Pos();
    const size_t optional = o.Pos();
    o.U16(0x10B);
    o.PadTo(optional + 92);
    o.U32(16);
    o.PadTo(optional + 96 + 14 * 8);
    pe.Fields["cli rva"] = o.Pos();
    o.U32(0x2000), o.U32(72);
    o.PadTo(optional + 224);
    // One section: .text at RVA 0x2000, raw data at 0x200.
    pe.Structures["sections"] = o.Pos();
    o.Bytes(std::string(".text\0\0\0", 8));
    const size_t sectionSizes = o.Pos();
    o.U32(0), o.U32(0x2000), o.U32(0), o.U32(0x200);
    o.Zeros(16);
    o.PadTo(0x200);

    // CLI header.
    pe.Structures["cli"] = o.Pos();
    o.U32(72), o.U16(2), o.U16(5);
    pe.Fields["metadata rva"] = o.Pos();
    const size_t metadataRvaField = o.Pos();
    o.U32(0), o.U32(0);
    o.PadTo(0x200 + 72);

    // Metadata root.
    const size_t root = o.Pos();
    pe.Structures["metadata"] = root;
    o.U32(0x424A5342), o.U16(1), o.U16(1), o.U32(0), o.U32(12);
    o.Bytes(std::string("v4.0.30319\0\0", 12));
    o.U16(0), o.U16(3);
    pe.Structures["streams"] = o.Pos();
    pe.Fields["tables offset"] = o.Pos();
    const size_t tablesHeader = o.Pos();
    o.U32(0), o.U32(0), o.Bytes(std::string("#~\0\0", 4));
    pe.Fields["strings offset"] = o.Pos();
    const size_t stringsHeader = o.Pos();
    o.U32(0), o.U32(0), o.Bytes(std::string("#Strings\0\0\0\0", 12));
    pe.Fields["blob offset"] = o.Pos();
    const size_t blobHeader = o.Pos();
    o.U32(0), o.U32(0), o.Bytes(std::string("#Blob\0\0\0", 8));

    // Tables stream: Module, TypeRef, MemberRef, CustomAttribute, Assembly.
    const size_t tables = o.Pos();
    pe.Structures["tables"] = tables;
    o.U32(0), o.U8(2), o.U8(0), o.U8(0), o.U8(1);
    uint64_t valid = 1ull << 0x00 | 1ull << 0x20;
    if (n) valid |= 1ull << 0x01 | 1ull << 0x0A | 1ull << 0x0C;
    o.U32(uint32_t(valid)), o.U32(uint32_t(valid >> 32));
    o.U32(0), o.U32(0);  // sorted
    o.U32(1);            // Module
    if (n) o.U32(n), o.U32(n), o.U32(n);
    o.U32(1);  // Assembly
    o.U16(0), o.U16(moduleName), o.U16(0), o.U16(0), o.U16(0);
    for (uint32_t i = 0; i < n; ++i) {  // TypeRef: scope, name, namespace
        if (i == n - 1) pe.Fields["attribute type name"] = o.Pos() + 2;
        o.U16(0), o.U16(attributes[i].typeName), o.U16(reflection);
    }
    for (uint32_t i = 0; i < n; ++i)  // MemberRef: parent TypeRef i+1, .ctor
        o.U16((i + 1) << 3 | 1), o.U16(ctor), o.U16(ctorSig);
    for (uint32_t i = 0; i < n; ++i) {  // CustomAttribute: on the assembly
        o.U16(1 << 5 | 14), o.U16((i + 1) << 3 | 3);
        if (i == n - 1) pe.Fields["attribute value index"] = o.Pos();
        o.U16(attributes[i].value);
    }
    o.U32(0x8004);
    for (uint16_t part : options.AssemblyVersion) o.U16(part);
    o.U32(0), o.U16(0), o.U16(assemblyName), o.U16(0);
    o.Align4();
    const size_t tablesEnd = o.Pos();

    pe.Structures["strings"] = o.Pos();
    const size_t stringsAt = o.Pos();
    o.Bytes(strings.data);
    pe.Structures["blob"] = o.Pos();
    const size_t blobAt = o.Pos();
    o.Bytes(blobs.data);
    const size_t end = o.Pos();
    pe.Structures["end"] = end;

    o.Put32(tablesHeader, uint32_t(tables - root)), o.Put32(tablesHeader + 4, uint32_t(tablesEnd - tables));
    o.Put32(stringsHeader, uint32_t(stringsAt - root)), o.Put32(stringsHeader + 4, uint32_t(blobAt - stringsAt));
    o.Put32(blobHeader, uint32_t(blobAt - root)), o.Put32(blobHeader + 4, uint32_t(end - blobAt));
    o.Put32(metadataRvaField, uint32_t(0x2000 + (root - 0x200))), o.Put32(metadataRvaField + 4, uint32_t(end - root));
    o.Put32(sectionSizes, uint32_t(end - 0x200)), o.Put32(sectionSizes + 8, uint32_t(end - 0x200));
    pe.Bytes = std::move(o.b);
    return pe;
}

void WriteTinyPeFile(const std::string& path, const TinyPeOptions& options) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto pe = WriteTinyPe(options);
    out.write(pe.Bytes.data(), std::streamsize(pe.Bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace TestSupport
