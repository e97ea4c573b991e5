/*
 * Talks to the hypervisor from inside a virtual machine by loading registers and executing one
 * port read per step. GuestHypervisor compares the processor's signature first, then makes and
 * opens a new Backdoor for each IsVMware or Rpc call. Rpc hands the request to Exchange, which
 * opens a channel, sends the size and the payload, receives the reply the same way and closes the
 * channel. The steps depend on this order, since each relies on the channel and the sizes settled
 * before it.
 */
#include "platform/vmwareguest/guest.h"

#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <sys/io.h>
// Set only where the "in" and CPUID instructions exist; elsewhere NewIoPortBackdoor returns null,
// which GuestHypervisor::open turns into an error.
#define NUVRA_VMWAREGUEST_X86 1
#endif

#include "base/format.h"

namespace nuvra::vmwareguest {
namespace {

// The command fills the low half of ECX, the message type the high half: a receive-size call has
// ECX 0x0003001E.
constexpr uint32_t kCmdGetVersion = 10;
constexpr uint32_t kCmdMessage = 30;

// Message types, in the high half of ECX.
constexpr uint32_t kOpen = 0;
constexpr uint32_t kSendSize = 1;
constexpr uint32_t kSendPayload = 2;
constexpr uint32_t kRecvSize = 3;
constexpr uint32_t kRecvPayload = 4;
constexpr uint32_t kRecvStatus = 5;
constexpr uint32_t kClose = 6;

// Status bits, in the high half of ECX on return.
constexpr uint32_t kStatusSuccess = 0x0001;
// Set by the receive-size step when a reply is waiting.
constexpr uint32_t kStatusDoRecv = 0x0002;
constexpr uint32_t kStatusCheckpoint = 0x0010;

constexpr uint32_t kProtocolRpci = 0x49435052;  // "RPCI"
// Asks for a channel with a cookie: the open call returns it in ESI and EDI, and later calls must
// carry it back.
constexpr uint32_t kFlagCookie = 0x80000000;

// A reply longer than this is refused instead of allocated.
constexpr uint32_t kMaxReply = 16u << 20;

#ifdef NUVRA_VMWAREGUEST_X86
class IoPortBackdoor final : public Backdoor {
 public:
  ~IoPortBackdoor() override {
    // On Linux ioperm acts on the calling thread, so Open, Call and destruction belong on the same
    // one.
    if (open_) (void)::ioperm(kBackdoorPort, 4, 0);
  }
  Status Open() override {
    // "in" with a 32-bit operand reads four port addresses.
    if (::ioperm(kBackdoorPort, 4, 1) != 0) {
      return std::unexpected(Error::Errno(errno, "ioperm"));
    }
    open_ = true;
    return {};
  }
  void Call(Registers& r) override {
    // The read itself is the call: the hypervisor intercepts it and rewrites the registers. All
    // six are in-out operands so that the compiler assumes none of them unchanged, and the
    // "memory" clobber keeps memory accesses from moving across it.
    __asm__ __volatile__("inl %%dx, %%eax"
                         : "+a"(r.eax), "+b"(r.ebx), "+c"(r.ecx), "+d"(r.edx), "+S"(r.esi),
                           "+D"(r.edi)
                         :
                         : "memory");
  }

 private:
  bool open_ = false;
};
#endif

struct Channel {
  uint16_t id = 0;
  uint32_t cookieHigh = 0;
  uint32_t cookieLow = 0;
};

uint32_t Status16(const Registers& r) { return r.ecx >> 16; }

// Addresses a step to an open channel; ebx is the step's argument: a size, four payload bytes or
// an acknowledgement. For channel 7, EDX becomes 0x00075658.
Registers MessageCall(uint32_t type, const Channel& ch, uint32_t ebx) {
  Registers r;
  r.eax = kBackdoorMagic;
  r.ebx = ebx;
  r.ecx = kCmdMessage | (type << 16);
  r.edx = kBackdoorPort | (static_cast<uint32_t>(ch.id) << 16);
  r.esi = ch.cookieHigh;
  r.edi = ch.cookieLow;
  return r;
}

// The failure of one step; a checkpoint (the VM was suspended or moved
// meanwhile) is worth sending the whole request again.
struct StepFailure {
  Error error;
  // Stays false for protocol errors and refused replies, so Rpc does not retry those.
  bool checkpoint = false;
};

StepFailure Failed(const Registers& r, std::string_view step) {
  return {Errorf("guest RPC: %s failed", step), (Status16(r) & kStatusCheckpoint) != 0};
}

// One request and its reply over a fresh channel, low-bandwidth: four bytes
// per call each way.
std::expected<std::string, StepFailure> Exchange(Backdoor& b, std::string_view request) {
  Registers r;
  r.eax = kBackdoorMagic;
  r.ebx = kProtocolRpci | kFlagCookie;
  r.ecx = kCmdMessage | (kOpen << 16);
  r.edx = kBackdoorPort;
  b.Call(r);
  if ((Status16(r) & kStatusSuccess) == 0) return std::unexpected(Failed(r, "open channel"));
  const Channel ch{static_cast<uint16_t>(r.edx >> 16), r.esi, r.edi};
  // Declared only after the open has succeeded, so that each later return, errors included, closes
  // the channel. The result of the close is ignored.
  struct Closer {
    Backdoor& b;
    const Channel& ch;
    ~Closer() {
      Registers c = MessageCall(kClose, ch, 0);
      b.Call(c);
    }
  } closer{b, ch};

  r = MessageCall(kSendSize, ch, static_cast<uint32_t>(request.size()));
  b.Call(r);
  if ((Status16(r) & kStatusSuccess) == 0) return std::unexpected(Failed(r, "send size"));
  for (size_t at = 0; at < request.size(); at += 4) {
    uint32_t word = 0;
    // A 10-byte request takes three calls: the last copies 2 bytes and leaves the rest of word
    // zero. The minimum keeps the copy inside the view, which need not be terminated.
    std::memcpy(&word, request.data() + at, std::min<size_t>(4, request.size() - at));
    r = MessageCall(kSendPayload, ch, word);
    b.Call(r);
    if ((Status16(r) & kStatusSuccess) == 0) return std::unexpected(Failed(r, "send payload"));
  }

  r = MessageCall(kRecvSize, ch, 0);
  b.Call(r);
  if ((Status16(r) & kStatusSuccess) == 0) return std::unexpected(Failed(r, "receive size"));
  if ((Status16(r) & kStatusDoRecv) == 0) return std::string();
  // The high half of EDX names what the hypervisor is sending, with the numbers of the send types:
  // 1 for a size, 2 for a payload.
  if ((r.edx >> 16) != kSendSize) {
    return std::unexpected(StepFailure{Error("guest RPC: protocol error: expected a reply size")});
  }
  const uint32_t size = r.ebx;
  if (size > kMaxReply) {
    return std::unexpected(StepFailure{Errorf("guest RPC: reply of %d bytes refused", size)});
  }
  std::string reply;
  reply.reserve(size);
  while (reply.size() < size) {
    // Success in EBX acknowledges the previous step while asking for the next four bytes.
    r = MessageCall(kRecvPayload, ch, kStatusSuccess);
    b.Call(r);
    if ((Status16(r) & kStatusSuccess) == 0) return std::unexpected(Failed(r, "receive payload"));
    if ((r.edx >> 16) != kSendPayload) {
      return std::unexpected(StepFailure{Error("guest RPC: protocol error: expected a payload")});
    }
    char word[4];
    std::memcpy(word, &r.ebx, 4);
    // A 5-byte reply arrives in two calls, and the second appends 1 byte, so padding never reaches
    // the caller.
    reply.append(word, std::min<size_t>(4, size - reply.size()));
  }
  r = MessageCall(kRecvStatus, ch, kStatusSuccess);
  b.Call(r);
  if ((Status16(r) & kStatusSuccess) == 0) return std::unexpected(Failed(r, "receive status"));
  return reply;
}

class GuestHypervisor final : public Hypervisor {
 public:
  GuestHypervisor(std::function<std::string()> signature,
                  std::function<std::unique_ptr<Backdoor>()> backdoor)
      : signature_(std::move(signature)), backdoor_(std::move(backdoor)) {}

  Result<bool> IsVMware() override {
    if (signature_() != kVMwareSignature) return false;
    auto b = open();
    if (!b) return std::unexpected(b.error());
    Registers r;
    r.eax = kBackdoorMagic;
    // Starts as the complement of the magic, so an EBX that nobody answered in cannot pass the
    // test below.
    r.ebx = ~kBackdoorMagic;
    r.ecx = kCmdGetVersion;
    r.edx = kBackdoorPort;
    (*b)->Call(r);
    return r.ebx == kBackdoorMagic && r.eax != 0xFFFFFFFF;
  }

  Result<std::string> Rpc(std::string_view request) override {
    if (signature_() != kVMwareSignature) {
      return std::unexpected(Error("guest RPC: not a VMware virtual machine"));
    }
    auto b = open();
    if (!b) return std::unexpected(b.error());
    // A checkpoint on attempts 1 and 2 sends the request again over a new channel; the third
    // failure is returned. The hypervisor may thus see a request more than once, which matters for
    // requests that change something.
    for (int attempt = 1;; ++attempt) {
      auto reply = Exchange(**b, request);
      if (reply) return std::move(*reply);
      if (!reply.error().checkpoint || attempt == 3) {
        return std::unexpected(std::move(reply.error().error));
      }
    }
  }

 private:
  Result<std::unique_ptr<Backdoor>> open() {
    std::unique_ptr<Backdoor> b = backdoor_();
    if (!b) return std::unexpected(Error("no hypervisor backdoor on this processor"));
    if (auto opened = b->Open(); !opened) {
      return std::unexpected(Error::Wrap(opened.error(), "cannot use the hypervisor port"));
    }
    return b;
  }

  std::function<std::string()> signature_;
  std::function<std::unique_ptr<Backdoor>()> backdoor_;
};

}  // namespace

std::unique_ptr<Backdoor> NewIoPortBackdoor() {
#ifdef NUVRA_VMWAREGUEST_X86
  return std::make_unique<IoPortBackdoor>();
#else
  return nullptr;
#endif
}

std::string CpuidHypervisorSignature() {
#ifdef NUVRA_VMWAREGUEST_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Bit 31 of ECX in leaf 1 says that a hypervisor is present; without it leaf 0x40000000 has no
  // defined meaning.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 31)) == 0) return "";
  // The unchecked form is needed: __get_cpuid compares the leaf with the highest basic one and
  // would reject this number.
  __cpuid(0x40000000, a, b, c, d);
  char sig[12];
  std::memcpy(sig, &b, 4);
  std::memcpy(sig + 4, &c, 4);
  std::memcpy(sig + 8, &d, 4);
  // A 12-letter signature fills the array without a terminator, while a shorter one such as
  // "KVMKVMKVM" is padded with zeros; strnlen handles both.
  return std::string(sig, strnlen(sig, sizeof sig));
#else
  return "";
#endif
}

std::unique_ptr<Hypervisor> NewHypervisor(std::function<std::string()> signature,
                                          std::function<std::unique_ptr<Backdoor>()> backdoor) {
  return std::make_unique<GuestHypervisor>(std::move(signature), std::move(backdoor));
}

std::unique_ptr<Hypervisor> SystemHypervisor() {
  return NewHypervisor(CpuidHypervisorSignature, NewIoPortBackdoor);
}

}  // namespace nuvra::vmwareguest
