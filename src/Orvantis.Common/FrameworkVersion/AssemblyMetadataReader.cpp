/*
 * Parses a managed assembly image held in memory to get its product version. Metadata's
 * constructor goes from the DOS and PE headers through the section table to the CLI header, then
 * to the metadata root and its streams, and then works out where each table up to Assembly starts
 * and how wide each column is. Each step reads offsets found by the step before it. ProductVersion
 * first looks for an informational-version attribute on the assembly in CustomAttribute, and
 * otherwise formats the Assembly row's four version numbers. Every read goes through Bytes, which
 * throws Malformed on any out-of-range access, and the public entry points turn that into no
 * version.
 */
#include "Orvantis.Common/FrameworkVersion/AssemblyMetadataReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace Orvantis::Common::FrameworkVersion::AssemblyMetadataReader {
namespace {

// Thrown by every failed bounds or format check; only ReadProductVersion catches it, so one bad
// read anywhere abandons the whole image.
struct Malformed {};

// Bounds-checked little-endian reads over one byte range.
class Bytes {
public:
    // Holds a view, not a copy, so the viewed bytes must outlive this Bytes and every Bytes made
    // from it with Sub.
    explicit Bytes(std::string_view data) : data_(data) {}
    size_t Size() const { return data_.size(); }
    uint32_t U8(uint64_t at) const { return static_cast<uint8_t>(Span(at, 1)[0]); }
    uint32_t U16(uint64_t at) const {
        auto s = Span(at, 2);
        return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8;
    }
    // Built from two U16 reads, so each half is bounds-checked; bytes 01 02 03 04 give 0x04030201.
    uint32_t U32(uint64_t at) const { return U16(at) | U16(at + 2) << 16; }
    uint64_t U64(uint64_t at) const { return uint64_t(U32(at)) | uint64_t(U32(at + 4)) << 32; }
    // An index of 2 or 4 bytes.
    uint32_t Index(uint64_t at, unsigned width) const { return width == 4 ? U32(at) : U16(at); }
    std::string_view Span(uint64_t at, uint64_t length) const {
        // Compares length with the room left instead of computing at + length, so a huge at or
        // length cannot wrap around and pass the check.
        if (at > data_.size() || length > data_.size() - at) throw Malformed{};
        return data_.substr(at, length);
    }
    Bytes Sub(uint64_t at, uint64_t length) const { return Bytes(Span(at, length)); }
    // A zero-terminated text starting at at, without its terminator.
    std::string_view CString(uint64_t at) const {
        // A start at the very end is rejected, and so is a text with no terminator before the end
        // of the range, so the read never runs past a stream.
        if (at >= data_.size()) throw Malformed{};
        auto end = data_.find('\0', at);
        if (end == std::string_view::npos) throw Malformed{};
        return data_.substr(at, end - at);
    }

private:
    std::string_view data_;
};

struct Section {
    uint32_t VirtualAddress, VirtualSize, RawSize, RawOffset;
};

// Metadata table numbers used here.
enum Table : unsigned {
    Module = 0x00, TypeRef = 0x01, TypeDef = 0x02, FieldPtr = 0x03, Field = 0x04, MethodPtr = 0x05,
    MethodDef = 0x06, ParamPtr = 0x07, Param = 0x08, InterfaceImpl = 0x09, MemberRef = 0x0A, Constant = 0x0B,
    CustomAttribute = 0x0C, FieldMarshal = 0x0D, DeclSecurity = 0x0E, ClassLayout = 0x0F, FieldLayout = 0x10,
    StandAloneSig = 0x11, EventMap = 0x12, EventPtr = 0x13, Event = 0x14, PropertyMap = 0x15, PropertyPtr = 0x16,
    Property = 0x17, MethodSemantics = 0x18, MethodImpl = 0x19, ModuleRef = 0x1A, TypeSpec = 0x1B, ImplMap = 0x1C,
    FieldRVA = 0x1D, EncLog = 0x1E, EncMap = 0x1F, Assembly = 0x20, AssemblyProcessor = 0x21, AssemblyOS = 0x22,
    AssemblyRef = 0x23, AssemblyRefProcessor = 0x24, AssemblyRefOS = 0x25, File = 0x26, ExportedType = 0x27,
    ManifestResource = 0x28, NestedClass = 0x29, GenericParam = 0x2A, MethodSpec = 0x2B,
    GenericParamConstraint = 0x2C, TableCount = 0x2D
};

// Column kinds of a table row.
enum Col : uint8_t {
    C2, C4, C1Pad,  // fixed widths (a one-byte value padded to two)
    Str, Guid, Blob,
    // simple indexes into one table
    IField, IMethodDef, IParam, ITypeDef, IEvent, IProperty, IModuleRef, IGenericParam,
    // coded indexes
    TypeDefOrRef, HasConstant, HasCustomAttribute, HasFieldMarshal, HasDeclSecurity, MemberRefParent,
    HasSemantics, MethodDefOrRef, MemberForwarded, Implementation, CustomAttributeType, ResolutionScope,
    TypeOrMethodDef,
};

// One coded-index kind: a value keeps the target's position in Tables in its low TagBits bits and
// the 1-based row above them.
struct Coded {
    unsigned TagBits;
    std::vector<int> Tables;  // -1: an unused tag
};

const Coded& CodedOf(Col c) {
    static const std::array<Coded, 13> coded = {{
        {2, {TypeDef, TypeRef, TypeSpec}},
        {2, {Field, Param, Property}},
        {5, {MethodDef, Field, TypeRef, TypeDef, Param, InterfaceImpl, MemberRef, Module, DeclSecurity, Property,
             Event, StandAloneSig, ModuleRef, TypeSpec, Assembly, AssemblyRef, File, ExportedType, ManifestResource,
             GenericParam, GenericParamConstraint, MethodSpec}},
        {1, {Field, Param}},
        {2, {TypeDef, MethodDef, Assembly}},
        {3, {TypeDef, TypeRef, ModuleRef, MethodDef, TypeSpec}},
        {1, {Event, Property}},
        {1, {MethodDef, MemberRef}},
        {1, {Field, MethodDef}},
        {2, {File, AssemblyRef, ExportedType}},
        {3, {-1, -1, MethodDef, MemberRef, -1}},
        {2, {Module, ModuleRef, AssemblyRef, TypeRef}},
        {1, {TypeDef, MethodDef}},
    }};
    // The array follows the order of the coded kinds in Col, starting at TypeDefOrRef, so only
    // coded kinds may be passed here.
    return coded[c - TypeDefOrRef];
}

// Row layouts of the tables up to Assembly; the tables after it are never
// read (tables are stored in number order).
const std::vector<Col>& Schema(unsigned table) {
    static const std::array<std::vector<Col>, Assembly + 1> schema = {{
        /*Module*/ {C2, Str, Guid, Guid, Guid},
        /*TypeRef*/ {ResolutionScope, Str, Str},
        /*TypeDef*/ {C4, Str, Str, TypeDefOrRef, IField, IMethodDef},
        /*FieldPtr*/ {IField},
        /*Field*/ {C2, Str, Blob},
        /*MethodPtr*/ {IMethodDef},
        /*MethodDef*/ {C4, C2, C2, Str, Blob, IParam},
        /*ParamPtr*/ {IParam},
        /*Param*/ {C2, C2, Str},
        /*InterfaceImpl*/ {ITypeDef, TypeDefOrRef},
        /*MemberRef*/ {MemberRefParent, Str, Blob},
        /*Constant*/ {C1Pad, HasConstant, Blob},
        /*CustomAttribute*/ {HasCustomAttribute, CustomAttributeType, Blob},
        /*FieldMarshal*/ {HasFieldMarshal, Blob},
        /*DeclSecurity*/ {C2, HasDeclSecurity, Blob},
        /*ClassLayout*/ {C2, C4, ITypeDef},
        /*FieldLayout*/ {C4, IField},
        /*StandAloneSig*/ {Blob},
        /*EventMap*/ {ITypeDef, IEvent},
        /*EventPtr*/ {IEvent},
        /*Event*/ {C2, Str, TypeDefOrRef},
        /*PropertyMap*/ {ITypeDef, IProperty},
        /*PropertyPtr*/ {IProperty},
        /*Property*/ {C2, Str, Blob},
        /*MethodSemantics*/ {C2, IMethodDef, HasSemantics},
        /*MethodImpl*/ {ITypeDef, MethodDefOrRef, MethodDefOrRef},
        /*ModuleRef*/ {Str},
        /*TypeSpec*/ {Blob},
        /*ImplMap*/ {C2, MemberForwarded, Str, IModuleRef},
        /*FieldRVA*/ {C4, IField},
        /*EncLog*/ {C4, C4},
        /*EncMap*/ {C4},
        /*Assembly*/ {C4, C2, C2, C2, C2, C4, Blob, Str, Str},
    }};
    // Indexed by table number; only 0 through Assembly are valid.
    return schema[table];
}

// Assembly's position in the HasCustomAttribute list in CodedOf, which the low five tag bits of a
// parent value must equal.
constexpr unsigned HasCustomAttributeAssemblyTag = 14;
// Positions of MethodDef and MemberRef in the CustomAttributeType list, and of TypeDef and TypeRef
// in the MemberRefParent list.
constexpr unsigned CustomAttributeTypeMethodDef = 2, CustomAttributeTypeMemberRef = 3;
constexpr unsigned MemberRefParentTypeDef = 0, MemberRefParentTypeRef = 1;

// A compressed unsigned length (ECMA-335 II.23.2) at at; sets the header size.
uint32_t CompressedLength(const Bytes& b, uint64_t at, unsigned& header) {
    // The top bits of the first byte give the size: 0x05 is 5 in one byte, 0x81 0x02 is 258 in
    // two, a first byte starting with bits 110 takes four, and any other pattern such as 0xFF is
    // Malformed.
    uint32_t b0 = b.U8(at);
    if ((b0 & 0x80) == 0) {
        header = 1;
        return b0;
    }
    if ((b0 & 0xC0) == 0x80) {
        header = 2;
        return (b0 & 0x3F) << 8 | b.U8(at + 1);
    }
    if ((b0 & 0xE0) == 0xC0) {
        header = 4;
        return (b0 & 0x1F) << 24 | b.U8(at + 1) << 16 | b.U8(at + 2) << 8 | b.U8(at + 3);
    }
    throw Malformed{};
}

class Metadata {
public:
    // The three steps must run in this order: ReadRoot reads the range that ReadPe found, and
    // ReadTableLayout reads the tables stream that ReadRoot found.
    explicit Metadata(std::string_view image) : image_(image) {
        ReadPe();
        ReadRoot();
        ReadTableLayout();
    }

    std::optional<std::string> ProductVersion() const {
        if (auto informational = InformationalVersion()) return informational;
        // Reached only when no informational version was found; an image with no Assembly row
        // gives none.
        if (rows_[Assembly] == 0) return std::nullopt;
        return std::to_string(Cell(Assembly, 1, 1)) + "." + std::to_string(Cell(Assembly, 1, 2)) + "." +
               std::to_string(Cell(Assembly, 1, 3)) + "." + std::to_string(Cell(Assembly, 1, 4));
    }

private:
    void ReadPe() {
        if (image_.U16(0) != 0x5A4D) throw Malformed{};  // "MZ"
        // The PE signature's offset is stored at 0x3C of the DOS header.
        const uint64_t pe = image_.U32(0x3C);
        if (image_.U32(pe) != 0x00004550) throw Malformed{};  // "PE\0\0"
        const uint64_t coff = pe + 4;
        const uint32_t sectionCount = image_.U16(coff + 2);
        const uint32_t optionalSize = image_.U16(coff + 16);
        const uint64_t optional = coff + 20;
        // Checks once that the whole optional header lies inside the image before fields are
        // picked from it.
        image_.Span(optional, optionalSize);
        uint64_t directories, directoryCount;
        // The optional header's magic selects PE32 or PE32+, which place the directory count and
        // the data directories at different offsets.
        switch (image_.U16(optional)) {
            case 0x10B: directories = optional + 96, directoryCount = image_.U32(optional + 92); break;
            case 0x20B: directories = optional + 112, directoryCount = image_.U32(optional + 108); break;
            default: throw Malformed{};
        }
        constexpr unsigned CliDirectory = 14;
        // The CLI header is data directory 14, at 8 bytes per entry; both the declared count and
        // the optional header's size must cover it.
        if (directoryCount <= CliDirectory || directories + (CliDirectory + 1) * 8 > optional + optionalSize)
            throw Malformed{};
        const uint32_t cliRva = image_.U32(directories + CliDirectory * 8);
        // Section headers are 40 bytes each and follow the optional header directly.
        for (uint64_t i = 0, at = optional + optionalSize; i < sectionCount; ++i, at += 40)
            sections_.push_back({image_.U32(at + 12), image_.U32(at + 8), image_.U32(at + 16), image_.U32(at + 20)});
        const Bytes cli = Map(cliRva, 16);
        // Bytes 8 and 12 of the CLI header give the metadata root's RVA and size.
        metadata_ = Map(cli.U32(8), cli.U32(12));
    }

    // The bytes at a relative virtual address, inside one section's raw data.
    Bytes Map(uint32_t rva, uint32_t length) const {
        // The first section whose raw data holds rva wins; the whole length must then fit in that
        // section's raw data, or the image is Malformed.
        for (const auto& s : sections_) {
            if (rva < s.VirtualAddress) continue;
            const uint64_t into = uint64_t(rva) - s.VirtualAddress;
            if (into >= s.RawSize) continue;
            if (length > s.RawSize - into) throw Malformed{};
            return image_.Sub(uint64_t(s.RawOffset) + into, length);
        }
        throw Malformed{};
    }

    void ReadRoot() {
        if (metadata_.U32(0) != 0x424A5342) throw Malformed{};  // "BSJB"
        // The version string's length is at 12 and the string starts at 16; two flag bytes and
        // then the two-byte stream count follow it.
        uint64_t at = 16 + uint64_t(metadata_.U32(12));
        const uint32_t streamCount = metadata_.U16(at + 2);
        at += 4;
        bool haveTables = false;
        for (uint32_t i = 0; i < streamCount; ++i) {
            const uint32_t offset = metadata_.U32(at), size = metadata_.U32(at + 4);
            const std::string_view name = metadata_.CString(at + 8);
            // Stream names, with their terminator, are padded to a multiple of four: "#~" takes 4
            // bytes and "#Strings" takes 12, so the next header starts 12 or 20 bytes on.
            at += 8 + ((name.size() + 1 + 3) & ~uint64_t(3));
            // A repeated name replaces the earlier stream; a missing #Strings or #Blob stays
            // empty, so any later read from it is Malformed.
            if (name == "#~" || name == "#-") tables_ = metadata_.Sub(offset, size), haveTables = true;
            else if (name == "#Strings") strings_ = metadata_.Sub(offset, size);
            else if (name == "#Blob") blobs_ = metadata_.Sub(offset, size);
        }
        if (!haveTables) throw Malformed{};
    }

    void ReadTableLayout() {
        const uint32_t heapSizes = tables_.U8(6);
        // Bit t marks table t as present; a four-byte row count follows at 24 for each set bit, in
        // table order, and absent tables keep zero rows.
        const uint64_t valid = tables_.U64(8);
        uint64_t at = 24;
        for (unsigned t = 0; t < 64; ++t)
            if (valid >> t & 1) rows_[t] = tables_.U32(at), at += 4;
        if (heapSizes & 0x40) at += 4;  // extra data of uncompressed tables
        // Heap-size bits 0, 1 and 2 widen string, GUID and blob indexes from 2 to 4 bytes.
        const unsigned stringWidth = heapSizes & 1 ? 4 : 2, guidWidth = heapSizes & 2 ? 4 : 2,
                       blobWidth = heapSizes & 4 ? 4 : 2;
        // A simple index needs 4 bytes once the target table has 65536 rows or more.
        auto simple = [&](unsigned table) -> uint8_t { return rows_[table] < 0x10000 ? 2 : 4; };
        for (unsigned t = 0; t <= Assembly; ++t) {
            uint32_t rowSize = 0;
            for (Col c : Schema(t)) {
                uint8_t w;
                switch (c) {
                    case C2: case C1Pad: w = 2; break;
                    case C4: w = 4; break;
                    case Str: w = stringWidth; break;
                    case Guid: w = guidWidth; break;
                    case Blob: w = blobWidth; break;
                    case IField: w = simple(Field); break;
                    case IMethodDef: w = simple(MethodDef); break;
                    case IParam: w = simple(Param); break;
                    case ITypeDef: w = simple(TypeDef); break;
                    case IEvent: w = simple(Event); break;
                    case IProperty: w = simple(Property); break;
                    case IModuleRef: w = simple(ModuleRef); break;
                    case IGenericParam: w = simple(GenericParam); break;
                    default: {
                        const Coded& coded = CodedOf(c);
                        uint32_t most = 0;
                        for (int table : coded.Tables)
                            if (table >= 0 && rows_[table] > most) most = rows_[table];
                        // A coded index stays at 2 bytes while the largest target table fits in
                        // the bits left after the tag; with 2 tag bits that means fewer than 16384
                        // rows.
                        w = most < (1u << (16 - coded.TagBits)) ? 2 : 4;
                    }
                }
                widths_[t].push_back(w);
                rowSize += w;
            }
            // Tables follow each other in number order, so each offset depends on the row counts
            // and widths of all earlier tables, and absent tables add nothing.
            offsets_[t] = at;
            rowSizes_[t] = rowSize;
            at += uint64_t(rows_[t]) * rowSize;
            // Rejects row counts whose rows would run past the tables stream.
            if (at > tables_.Size()) throw Malformed{};
        }
    }

    // Column col of row (1-based) of a table.
    uint32_t Cell(unsigned table, uint32_t row, unsigned col) const {
        // Rows are 1-based, so a zero row, such as a null reference in a coded value, is Malformed
        // and not a lookup.
        if (row == 0 || row > rows_[table] || col >= widths_[table].size()) throw Malformed{};
        uint64_t at = offsets_[table] + uint64_t(row - 1) * rowSizes_[table];
        // Adds the widths of the earlier columns; for Assembly column 2 that is 4 + 2 bytes into
        // the row.
        for (unsigned c = 0; c < col; ++c) at += widths_[table][c];
        return tables_.Index(at, widths_[table][col]);
    }

    std::string_view String(uint32_t index) const { return strings_.CString(index); }

    // A blob is a compressed length followed by that many bytes, and index points at the length.
    std::string_view BlobAt(uint32_t index) const {
        unsigned header = 0;
        const uint32_t length = CompressedLength(blobs_, index, header);
        return blobs_.Span(uint64_t(index) + header, length);
    }

    // Name and namespace of the type that declares a custom attribute's constructor.
    std::optional<std::pair<std::string_view, std::string_view>> AttributeType(uint32_t type) const {
        // The low three bits choose MethodDef or MemberRef and the rest is the row.
        const uint32_t tag = type & 7, index = type >> 3;
        if (tag == CustomAttributeTypeMemberRef) {
            const uint32_t parent = Cell(MemberRef, index, 0);
            const uint32_t parentIndex = parent >> 3;
            // Columns 1 and 2 of TypeRef and TypeDef are the name and the namespace.
            if ((parent & 7) == MemberRefParentTypeRef)
                return std::pair{String(Cell(TypeRef, parentIndex, 1)), String(Cell(TypeRef, parentIndex, 2))};
            if ((parent & 7) == MemberRefParentTypeDef)
                return std::pair{String(Cell(TypeDef, parentIndex, 1)), String(Cell(TypeDef, parentIndex, 2))};
            return std::nullopt;
        }
        if (tag == CustomAttributeTypeMethodDef) {
            // The declaring type is the last one whose method list starts at or before the method.
            uint32_t owner = 0;
            // With method-list starts of 1, 1 and 4, methods 1 to 3 belong to type 2 and method 5
            // to type 3.
            for (uint32_t t = 1; t <= rows_[TypeDef]; ++t)
                if (Cell(TypeDef, t, 5) <= index) owner = t;
            if (owner == 0) return std::nullopt;
            return std::pair{String(Cell(TypeDef, owner, 1)), String(Cell(TypeDef, owner, 2))};
        }
        return std::nullopt;
    }

    std::optional<std::string> InformationalVersion() const {
        for (uint32_t row = 1; row <= rows_[CustomAttribute]; ++row) {
            const uint32_t parent = Cell(CustomAttribute, row, 0);
            // The low five bits of the parent are its HasCustomAttribute tag; only attributes on
            // the Assembly row count.
            if ((parent & 31) != HasCustomAttributeAssemblyTag) continue;
            auto type = AttributeType(Cell(CustomAttribute, row, 1));
            // The first matching attribute decides; later ones are never looked at.
            if (!type || type->first != "AssemblyInformationalVersionAttribute" || type->second != "System.Reflection")
                continue;
            const Bytes value(BlobAt(Cell(CustomAttribute, row, 2)));
            if (value.U16(0) != 0x0001) throw Malformed{};  // prolog
            // Checked before CompressedLength because 0xFF is not a valid length header and would
            // give Malformed instead of no value.
            if (value.U8(2) == 0xFF) return std::nullopt;    // a null string
            unsigned header = 0;
            const uint32_t length = CompressedLength(value, 2, header);
            // The string bytes are returned as stored; the blob 01 00 05 "8.0.1" 00 00 gives
            // "8.0.1".
            return std::string(value.Span(2 + header, length));
        }
        return std::nullopt;
    }

    Bytes image_;
    std::vector<Section> sections_;
    Bytes metadata_{{}}, tables_{{}}, strings_{{}}, blobs_{{}};
    std::array<uint32_t, 64> rows_{};
    std::array<uint64_t, Assembly + 1> offsets_{};
    std::array<uint32_t, Assembly + 1> rowSizes_{};
    // Byte width of each column of each table up to Assembly, which Cell adds up to find a column.
    std::array<std::vector<uint8_t>, Assembly + 1> widths_;
};

}  // namespace

std::optional<std::string> ReadProductVersion(std::string_view image) {
    try {
        // Only Malformed becomes none; any other exception reaches the caller.
        return Metadata(image).ProductVersion();
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

std::optional<std::string> ReadProductVersionFromFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or similar file, and the S_ISREG check then
    // refuses such files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string data;
    // The size cap is checked before the buffer is sized, so an oversized file is never read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= MaxFileBytes;
    if (ok) {
        data.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            // Reads until the recorded size is filled and retries on EINTR; end of file or another
            // error stops early, and the shorter data is still parsed.
            ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        data.resize(done);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return ReadProductVersion(data);
}

}  // namespace Orvantis::Common::FrameworkVersion::AssemblyMetadataReader
