#pragma once
// A test-only router voice: on one interface of the namespace it is made in,
// it answers each probe larger than a size with a fragmentation-needed
// report (ICMPv6: packet too big) that carries the next MTU of a list, until
// the list is used up. It answers through a packet socket, so the reports
// leave even where the router's own ICMP is silenced by policy routing (the
// silent-router lab), and they carry whatever MTU a test needs, 0 included.

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {

class MtuReportResponder {
public:
    /// Listens on `ifname` of the calling thread's namespace and answers,
    /// from `from` (the family of the probes it answers), every probe of
    /// more than `above` bytes with don't-fragment, with the next of `mtus`.
    /// Throws std::system_error.
    MtuReportResponder(const std::string& ifname, const boost::asio::ip::address& from, int above,
                       std::vector<uint32_t> mtus);
    /// Stops answering and joins its thread.
    ~MtuReportResponder();
    MtuReportResponder(const MtuReportResponder&) = delete;
    MtuReportResponder& operator=(const MtuReportResponder&) = delete;

    /// Reports sent so far.
    int answered() const { return answered_; }

private:
    void run();
    /// Answers one received IP packet when it is an oversized probe.
    void answer(const uint8_t* data, std::size_t size, const uint8_t* peerMac);

    int fd_ = -1;
    int ifindex_ = 0;
    boost::asio::ip::address from_;
    int above_;
    std::vector<uint32_t> mtus_;
    std::atomic<int> answered_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vx::test
