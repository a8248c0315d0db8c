#pragma once
#include "core/Message.h"
#include "core/XoThreadOnlyMutex.h"

class XoMessage;

namespace zym {

// One message (not an aggregate): a pool link, two attachments, two flag bytes and one
// of the process's shared message locks, taken in turn at construction.
class SingleMessage : public Message {
public:
    ~SingleMessage() override;

    // Read the first payload byte; a payload with no byte present reads as 0.
    bool isKeyFrame() const override;
    bool hasNoVideo() const override;
    bool isDisposableFrame() const override;
    uint64_t countByType(TypeCounters& counters) const override;

    XoThreadOnlyMutex* getLock() const noexcept { return lock; }
    const XoObjectPtr& getFirstAttachment() const noexcept { return firstAttachment; }
    void setFirstAttachment(const XoObjectPtr& a) { firstAttachment = a; }
    const XoObjectPtr& getSecondAttachment() const noexcept { return secondAttachment; }
    void setSecondAttachment(const XoObjectPtr& a) { secondAttachment = a; }
    uint8_t getFlagC() const noexcept { return flagC; }
    void setFlagC(uint8_t v) noexcept { flagC = v; }
    uint8_t getFlagD() const noexcept { return flagD; }
    void setFlagD(uint8_t v) noexcept { flagD = v; }

protected:
    SingleMessage();

    // The first payload byte, 0 when none is present.
    uint8_t firstPayloadByte() const noexcept;

    XoMessage* poolNext;
    XoObjectPtr firstAttachment;
    uint8_t flagC;
    XoThreadOnlyMutex* lock;
    uint8_t flagD;
    XoObjectPtr secondAttachment; // declared last: released first
};

using SingleMessagePtr = XoPtr<SingleMessage>;

} // namespace zym
