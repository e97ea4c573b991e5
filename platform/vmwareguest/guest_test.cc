/*
 * Runs detection and guest RPC against a hypervisor simulated in memory. FakeBackdoor checks the
 * registers of the calls it receives, plays the message protocol step by step and writes its
 * answers back into them. NewHypervisor makes a new backdoor for each operation, so counters,
 * variables and failure switches live in a State owned by the test, which sets them beforehand and
 * reads them afterwards.
 */
#include "platform/vmwareguest/guest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace nuvra::vmwareguest {
namespace {

// The hypervisor's side of the backdoor: the version call and the message
// protocol of guest RPC, answering "info-get" from a table of variables.
// Never a real port: the tests only ever see this.
class FakeBackdoor final : public Backdoor {
 public:
  // Must outlive the hypervisor built over it, since both the maker and the fakes hold it by
  // reference.
  struct State {
    int opens = 0;
    int calls = 0;
    int channelsOpen = 0;
    std::vector<std::string> requests;
    std::map<std::string, std::string> vars;
    bool refuseOpen = false;
    bool vmware = true;
    int checkpointsLeft = 0;  // replies whose receive fails with a checkpoint
  };
  explicit FakeBackdoor(State& s) : s_(s) {}

  Status Open() override {
    ++s_.opens;
    if (s_.refuseOpen) return std::unexpected(Error("ioperm: operation not permitted"));
    return {};
  }

  void Call(Registers& r) override {
    ++s_.calls;
    // A failed ASSERT returns from Call at once with the registers unanswered; the code under test
    // then carries on with them.
    ASSERT_EQ(r.eax, kBackdoorMagic);
    ASSERT_EQ(r.edx & 0xFFFF, kBackdoorPort);
    const uint32_t cmd = r.ecx & 0xFFFF;
    if (cmd == 10) {  // version
      if (s_.vmware) {
        r.eax = 6;
        r.ebx = kBackdoorMagic;
      } else {
        // EBX keeps the complement of the magic that the caller put there, so both halves of the
        // version test fail.
        r.eax = 0xFFFFFFFF;
      }
      return;
    }
    ASSERT_EQ(cmd, 30u);
    const uint32_t type = r.ecx >> 16;
    // Replaces the whole of ECX: success plus any extra bits in the high half, nothing in the low
    // half.
    auto ok = [&](uint32_t extra = 0) { r.ecx = (0x0001u | extra) << 16; };
    if (type == 0) {
      ASSERT_EQ(r.ebx, 0x49435052u | 0x80000000u);
      ++s_.channelsOpen;
      request_.clear();
      reply_.clear();
      // The channel number and the cookie are arbitrary, but the checks below demand them in each
      // later message, which proves that the client carries them back.
      r.edx = 7u << 16;
      r.esi = 0x1111;
      r.edi = 0x2222;
      ok();
      return;
    }
    ASSERT_EQ(r.edx >> 16, 7u);
    ASSERT_EQ(r.esi, 0x1111u);
    ASSERT_EQ(r.edi, 0x2222u);
    switch (type) {
      case 1:
        want_ = r.ebx;
        ok();
        // An empty request is followed by no payload message, so its answer has to be prepared
        // here.
        if (want_ == 0) Answer();
        return;
      case 2: {
        char w[4];
        std::memcpy(w, &r.ebx, 4);
        // Trims the padding of the last word: with 22 bytes wanted and 20 received, only 2 are
        // appended.
        request_.append(w, std::min<size_t>(4, want_ - request_.size()));
        if (request_.size() == want_) Answer();
        ok();
        return;
      }
      case 3:
        // The request has already been recorded by now, so each checkpoint adds one more entry to
        // requests when the client retries.
        if (s_.checkpointsLeft > 0) {
          --s_.checkpointsLeft;
          r.ecx = 0x0010u << 16;
          return;
        }
        r.ebx = static_cast<uint32_t>(reply_.size());
        r.edx = (1u << 16) | kBackdoorPort;
        ok(reply_.empty() ? 0 : 0x0002);
        sent_ = 0;
        return;
      case 4: {
        // The client must acknowledge the step before with the success value.
        ASSERT_EQ(r.ebx, 1u);
        uint32_t w = 0;
        std::memcpy(&w, reply_.data() + sent_, std::min<size_t>(4, reply_.size() - sent_));
        sent_ += 4;
        r.ebx = w;
        r.edx = (2u << 16) | kBackdoorPort;
        ok();
        return;
      }
      case 5:
        ok();
        return;
      case 6:
        --s_.channelsOpen;
        ok();
        return;
    }
    FAIL() << "unknown message type " << type;
  }

 private:
  // Runs once per complete request and puts the status first, as in "1 xyz" for a known variable.
  void Answer() {
    s_.requests.push_back(request_);
    const std::string prefix = "info-get ";
    if (request_.starts_with(prefix)) {
      auto v = s_.vars.find(request_.substr(prefix.size()));
      reply_ = v == s_.vars.end() ? "0 No value found" : "1 " + v->second;
    } else {
      reply_ = "0 Unknown command";
    }
  }

  State& s_;
  std::string request_;
  std::string reply_;
  uint32_t want_ = 0;
  size_t sent_ = 0;
};

std::unique_ptr<Hypervisor> Fake(FakeBackdoor::State& s, std::string signature) {
  return NewHypervisor([signature] { return signature; },
                       [&s] { return std::make_unique<FakeBackdoor>(s); });
}

TEST(Hypervisor, TheCpuidLeafDecidesWhetherThePortIsEverTouched) {
  // The last signature differs from the real one only in its final letter, so a comparison of a
  // prefix would be caught.
  for (const std::string sig : {"", "KVMKVMKVM", "Microsoft Hv", "VMwareVMwarf"}) {
    FakeBackdoor::State s;
    auto h = Fake(s, sig);
    auto vmware = h->IsVMware();
    ASSERT_TRUE(vmware) << sig;
    EXPECT_FALSE(*vmware) << sig;
    auto rpc = h->Rpc("info-get guestinfo.ovfEnv");
    ASSERT_FALSE(rpc) << sig;
    EXPECT_EQ(rpc.error().text(), "guest RPC: not a VMware virtual machine");
    EXPECT_EQ(s.opens, 0) << sig;
    EXPECT_EQ(s.calls, 0) << sig;
  }
}

TEST(Hypervisor, DetectionAsksTheBackdoorForItsVersion) {
  FakeBackdoor::State s;
  auto h = Fake(s, "VMwareVMware");
  EXPECT_EQ(h->IsVMware(), true);
  s.vmware = false;
  EXPECT_EQ(h->IsVMware(), false);
  s.refuseOpen = true;
  auto refused = h->IsVMware();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot use the hypervisor port: ioperm: operation not permitted");
  // Only the first two detections reached the port; the refused open made no call.
  EXPECT_EQ(s.calls, 2);
}

TEST(Hypervisor, GuestRpcCarriesRequestsAndRepliesOfAnyLength) {
  FakeBackdoor::State s;
  // With its "1 " status this makes a reply of 10003 bytes: 2501 receive calls, the last carrying
  // 3 bytes. The running alphabet exposes words that are swapped or repeated.
  std::string big(10001, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  s.vars = {{"guestinfo.ovfEnv", big}, {"guestinfo.a", ""}, {"guestinfo.abc", "xyz"}};
  auto h = Fake(s, "VMwareVMware");
  // The named requests are 25, 20, 22 and 24 bytes long, covering both full and partial last
  // words.
  const std::pair<std::string, std::string> cases[] = {
      {"info-get guestinfo.ovfEnv", "1 " + big},
      {"info-get guestinfo.a", "1 "},
      {"info-get guestinfo.abc", "1 xyz"},
      {"info-get guestinfo.unset", "0 No value found"},
      {"", "0 Unknown command"},
  };
  for (const auto& [request, want] : cases) {
    auto reply = h->Rpc(request);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, want) << request;
    EXPECT_EQ(s.requests.back(), request);
    EXPECT_EQ(s.channelsOpen, 0) << "the channel is closed after each request";
  }
}

TEST(Hypervisor, CheckpointsAreRetriedAndOtherFailuresReported) {
  FakeBackdoor::State s;
  s.vars = {{"guestinfo.k", "v"}};
  auto h = Fake(s, "VMwareVMware");
  // Two checkpoints use up two attempts and the third succeeds, hence three recorded requests.
  s.checkpointsLeft = 2;
  EXPECT_EQ(h->Rpc("info-get guestinfo.k"), "1 v");
  EXPECT_EQ(s.requests.size(), 3u);
  // Three checkpoints exhaust the attempts, so the last failure surfaces, with each channel still
  // closed.
  s.checkpointsLeft = 3;
  auto failed = h->Rpc("info-get guestinfo.k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "guest RPC: receive size failed");
  EXPECT_EQ(s.channelsOpen, 0);
}

}  // namespace
}  // namespace nuvra::vmwareguest
