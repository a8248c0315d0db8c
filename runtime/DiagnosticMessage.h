#pragma once
#include "core/XoString.h"

#include <cstdint>
#include <vector>

class IResourceMap;

// One reported event: a message id, a type, a category and the texts of its inserts.
// Built where the event happens, handed by reference to the process logger
// (DiagnosticLogger) and destroyed afterwards.
//
// Id layout: bits 31-30 severity, bits 15-0 the message number (the event code). The
// type is set by the class that builds the message, never derived from the id:
// 1 information, 2 warning, 3 error (0 is reported to the event log as audit success).
// Only the low 16 bits of the category are used.
class DiagnosticMessage {
public:
    DiagnosticMessage(int32_t type, uint32_t category, uint32_t id);
    DiagnosticMessage(int32_t type, uint32_t category, uint32_t id, const XoString& a);
    DiagnosticMessage(int32_t type, uint32_t category, uint32_t id, const XoString& a,
                      const XoString& b);
    DiagnosticMessage(int32_t type, uint32_t category, uint32_t id, const XoString& a,
                      const XoString& b, const XoString& c);
    DiagnosticMessage(int32_t type, uint32_t category, uint32_t id, const XoString& a,
                      const XoString& b, const XoString& c, const XoString& d);
    DiagnosticMessage(int32_t type, uint32_t category, uint32_t id,
                      const std::vector<XoString>& arguments);
    DiagnosticMessage(const DiagnosticMessage& other) = default;
    DiagnosticMessage& operator=(const DiagnosticMessage& other) = default;
    virtual ~DiagnosticMessage();

    void swap(DiagnosticMessage& other) noexcept;

    uint32_t getId() const { return id; }
    int32_t getType() const { return type; }
    uint32_t getCategory() const { return category; }
    const std::vector<XoString>& getArguments() const { return arguments; }
    // The message number: the id's low 16 bits.
    uint32_t getEventCode() const { return id & 0xFFFFu; }

    // The catalogue text of the id with the inserts filled from the arguments (left as
    // they stand when there are none); empty when the catalogue has no text.
    XoString getText() const;
    // The catalogue text of an id, as an information message without or with one insert.
    static XoString catalogueText(uint32_t id);
    static XoString catalogueText(uint32_t id, const XoString& argument);
    // The catalogue text of the category, or the category number in decimal.
    XoString getCategoryText() const;

protected:
    // The process-wide catalogue of diagnostic texts, built on first use from the path
    // the process logger gives; never destroyed.
    static IResourceMap& getMap();

private:
    uint32_t id;
    int32_t type;
    uint32_t category;
    std::vector<XoString> arguments;
};

inline void swap(DiagnosticMessage& a, DiagnosticMessage& b) noexcept {
    a.swap(b);
}

// A message of one fixed type with up to four inserts.
template <int32_t Type> class TypedMessage : public DiagnosticMessage {
public:
    TypedMessage(uint32_t category, uint32_t id) : DiagnosticMessage(Type, category, id) {}
    TypedMessage(uint32_t category, uint32_t id, const XoString& a)
        : DiagnosticMessage(Type, category, id, a) {}
    TypedMessage(uint32_t category, uint32_t id, const XoString& a, const XoString& b)
        : DiagnosticMessage(Type, category, id, a, b) {}
    TypedMessage(uint32_t category, uint32_t id, const XoString& a, const XoString& b,
                 const XoString& c)
        : DiagnosticMessage(Type, category, id, a, b, c) {}
    TypedMessage(uint32_t category, uint32_t id, const XoString& a, const XoString& b,
                 const XoString& c, const XoString& d)
        : DiagnosticMessage(Type, category, id, a, b, c, d) {}
};

class ErrorMessage : public TypedMessage<3> {
public:
    using TypedMessage::TypedMessage;
};

class WarningMessage : public TypedMessage<2> {
public:
    using TypedMessage::TypedMessage;
};

class InformationMessage : public TypedMessage<1> {
public:
    using TypedMessage::TypedMessage;
};
