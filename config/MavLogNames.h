#pragma once
#include "config/MavLogConstants.h"
#include "core/XoString.h"

#include <cstdint>

// The process-wide tables of event names, event categories and field names.

// Fills the tables once; later calls do nothing. Every lookup below fills them first too.
void initLogNameTables();

// Texts by index; the empty text outside the table.
const XoString& mavEventName(int32_t index);
const XoString& mavEventCategory(int32_t index);
const XoString& mavFieldName(int32_t index);

// Index by exact name, -1 when the name is not in the table. Where a name is in the
// table twice the later index counts ("seek" is 14, the empty name 30).
int32_t mavFindEvent(const XoString& name);
int32_t mavFindField(const XoString& name);

// Supplies the values of the fields that the logger does not fill itself.
class MavLogFieldSource {
public:
    virtual ~MavLogFieldSource() = default;
    // The text of one field, or false when it has none. The four values are the
    // caller's own, passed through unchanged.
    virtual bool getField(int32_t eventIndex, int32_t fieldIndex, XoString& out, void* value1,
                          void* value2, void* value3, void* value4) = 0;
};

// A ready-made set of field values, with an optional fallback source for the fields
// left empty.
class MavLogRecord : public MavLogFieldSource, public MavLogConstants {
public:
    explicit MavLogRecord(MavLogFieldSource* fallback = nullptr) : fallback(fallback) {}

    // An index of kFieldCount or more is ignored. With escape the text is passed through
    // the process logger's escapeField and then quoteField (not forced).
    void setField(int32_t fieldIndex, const XoString& text, bool escape);

    bool getField(int32_t eventIndex, int32_t fieldIndex, XoString& out, void* value1, void* value2,
                  void* value3, void* value4) override;

private:
    XoString fields[kFieldCount];
    MavLogFieldSource* fallback;
};
