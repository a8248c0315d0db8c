#pragma once
#include "core/XoString.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Message catalogue: the texts of message ids, of categories (ids 1 to 65535) and of
// status descriptions, read from a text file shipped beside the programs.
//
// File format (UTF-8, one entry a line, lines end in LF or CR LF):
//   # a comment            blank lines and lines whose first non-blank is '#' are skipped
//   0xc00004ff<TAB>text    a message id, 1 to 8 hexadecimal digits
//   category 258<TAB>text  a category text, stored under id 258
// The key is followed by one or more blanks (space or tab); the rest of the line, without
// trailing blanks, is the text. Texts hold the inserts of Format. A line that does not
// parse is skipped and noted; the first entry of a repeated id is kept.

// A catalogue file read into memory.
struct XoCatalogueData {
    static constexpr size_t kMaxFileBytes = 4u << 20;
    static constexpr size_t kMaxLineBytes = 4096;
    static constexpr size_t kMaxProblems = 100;

    // Whether the bytes were read and parsed (possibly with skipped lines).
    bool loaded = false;
    std::map<uint32_t, XoString> texts;
    // "line N: reason" for each skipped line (the first kMaxProblems of them), or the
    // reason the whole file was refused.
    std::vector<std::string> problems;
    size_t problemCount = 0;
};

// Parses size bytes of catalogue text (no terminator needed).
XoCatalogueData xoParseCatalogue(const char* data, size_t size);

// Reads and parses the catalogue file at path. A file that cannot be read or is
// larger than kMaxFileBytes gives no texts and one problem.
XoCatalogueData xoLoadCatalogue(const XoString& path);

// The catalogue file that ships beside the programs: the program's folder followed by
// "messages.txt".
XoString xoSrvMsgPath();

// The environment variable that names another catalogue file.
inline constexpr char kXoMessageFileVariable[] = "ZYM_MESSAGES";

// The catalogue file in use: the file that ZYM_MESSAGES names when it is set and not
// empty, else xoSrvMsgPath.
XoString xoMessageFilePath();

// Texts of a catalogue by id. A missing id, a missing catalogue or a failed formatting
// all give the empty text.
class IResourceMap {
public:
    // The raw text, inserts and escapes left in place.
    virtual XoString text(uint32_t id) const = 0;
    // The text with %1 %2 %3 filled.
    virtual XoString text(uint32_t id, const XoString& a, const XoString& b,
                          const XoString& c) const = 0;
    virtual XoString text(uint32_t id, const XoString& a, const XoString& b) const = 0;
    virtual XoString text(uint32_t id, const XoString& a) const = 0;
    // The text with %1 ... %n filled from the list; an empty list leaves the inserts.
    virtual XoString text(uint32_t id, const std::vector<XoString>& args) const = 0;

protected:
    ~IResourceMap() = default;
};

// A catalogue loaded from one file. Copies load the file again from the other's path.
// A text that ends in a line break longer than the break alone loses the break.
class NTResourceMap : public IResourceMap {
public:
    explicit NTResourceMap(const XoString& path);
    NTResourceMap(const NTResourceMap& other);
    NTResourceMap& operator=(const NTResourceMap& other);

    XoString text(uint32_t id) const override;
    XoString text(uint32_t id, const XoString& a, const XoString& b,
                  const XoString& c) const override;
    XoString text(uint32_t id, const XoString& a, const XoString& b) const override;
    XoString text(uint32_t id, const XoString& a) const override;
    XoString text(uint32_t id, const std::vector<XoString>& args) const override;
    virtual ~NTResourceMap();

    const XoString& getPath() const { return path; }
    // Whether the file was read (possibly with skipped lines).
    bool isLoaded() const { return data.loaded; }
    size_t size() const { return data.texts.size(); }
    // What was skipped while loading, for tools and tests; never logged from here.
    const std::vector<std::string>& getProblems() const { return data.problems; }

private:
    void load();

    XoString path;
    XoCatalogueData data;
};

// The catalogue of the process: one NTResourceMap behind the IResourceMap operations.
class ResourceMap : public IResourceMap {
public:
    enum Module { Messages = 0 };

    explicit ResourceMap(const XoString& path);
    ResourceMap(const ResourceMap&) = delete;
    ResourceMap& operator=(const ResourceMap&) = delete;

    XoString text(uint32_t id) const override;
    XoString text(uint32_t id, const XoString& a, const XoString& b,
                  const XoString& c) const override;
    XoString text(uint32_t id, const XoString& a, const XoString& b) const override;
    XoString text(uint32_t id, const XoString& a) const override;
    XoString text(uint32_t id, const std::vector<XoString>& args) const override;
    virtual ~ResourceMap();

    const NTResourceMap& getCatalogue() const { return *map; }

    // The catalogue of the administration side, built on first use; never destroyed.
    static IResourceMap* getResourceMap(Module module);

private:
    std::unique_ptr<NTResourceMap> map;
};

// Fills the inserts of a pattern:
//   %1 .. %99      insert n (two digits at most: %100 is insert 10 and a 0)
//   %1!fmt!        an insert with a printf-style spec: its '-' flag, width and .precision
//                  (each up to 1023) apply to the text; the conversion letter is not
//                  interpreted, since every insert is a text
//   %% %space %. %!  the character itself
//   %n %r %t       line feed, carriage return, tab
//   %0             ends the output
// Any other '%' is copied as it stands. An argument of 1024 or more UTF-16 units takes
// part cut to its first 1023. Inserted text is never expanded again. An insert without
// an argument is left as it stands; with an empty list every insert is. An output of
// kMaxOutput units or more fails: the result is the empty text.
class Format {
public:
    static constexpr int kMaxArgument = 1023;
    static constexpr int kMaxOutput = 65535;

    explicit Format(const XoString& pattern) : pattern(pattern) {}
    virtual ~Format() = default;

    XoString format(const std::vector<XoString>& args) const;

private:
    XoString pattern;
};
