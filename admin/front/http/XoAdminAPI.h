#pragma once
#include "core/XoAmfValue.h"
#include "core/XoUtf8String.h"

#include <map>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

class XoCommand;

// The signatures of the HTTP administration API: for every method, the parameters it
// requires, those it may take and whether it takes free arguments ("arg0", "arg1", ...).
// buildCommand checks a request's query arguments against the method's signature and
// turns each value text into a script value by its form. The table is parsed once from a
// built-in text and read-only afterwards.
class XoAdminAPI {
public:
    struct Parameter {
        std::set<std::string> types;
        std::set<std::string> names; // ascending unsigned bytes
        std::string namesText;       // as written, for the missing-argument message
    };
    struct Method {
        std::string name;
        std::vector<Parameter> required;
        std::vector<Parameter> optional;
        bool freeArguments = false;
    };
    // Thrown by the conversion steps after they wrote the error into the command.
    struct ProcessingException {};

    struct LessIgnoreCase {
        bool operator()(const std::string& a, const std::string& b) const {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        }
    };
    using Arguments = std::map<std::string, std::string>;

    static constexpr int kMaxFreeArguments = 64;

    XoAdminAPI();
    explicit XoAdminAPI(const char* signatures);

    // The process-wide table of the built-in signatures.
    static const XoAdminAPI& instance();
    static const char* getBuiltInSignatures();

    const Method* find(const std::string& name) const;
    size_t size() const { return methods.size(); }

    // True: the command holds the method name as requested and the converted arguments.
    // False: the command holds the answer ("_error" with a status object, or for
    // "reflect" the command with its free arguments). args: lower-case names.
    bool buildCommand(const XoUtf8String& name, const Arguments& args, XoCommand& command) const;

    // One value text from cursor (moved to where the scan stopped) up to limit (the
    // terminator included); false when the text is not a value.
    static bool scanValue(char*& cursor, const char* limit, XoAmfValue& out);
    // The command becomes "_error" with only a status object (level "error").
    static void setErrorStatus(XoCommand& command, const char* code,
                               const std::string& description);

private:
    void parse(const char* signatures);
    void checkArgumentNames(const Method& method, const Arguments& args, XoCommand& command) const;
    void addParameters(const std::vector<Parameter>& list, const Arguments& args,
                       XoCommand& command, bool mandatory) const;
    static bool addArgument(const std::string& name, const Arguments& args, XoCommand& command);

    std::map<std::string, Method, LessIgnoreCase> methods;
};

// Clears out and appends the pieces of text between delimiters. Without keepEmpty a run
// of delimiters gives no empty piece; with it, an empty piece between two delimiters is
// kept, but never one at the start or the end. Returns the count.
int splitString(const XoUtf8String& text, std::vector<XoUtf8String>& out, char delimiter,
                bool keepEmpty);
// Skips leading TAB, LF, CR and blanks and overwrites trailing ones with terminators;
// null stays null.
char* trimBlanks(char* text);
