#pragma once
// The network lab of the tests: hosts made of network namespaces joined by
// veth pairs, built by scripts/lab (which holds the topology and the
// addressing plan) and removed again however the test ends.
//
//   client --- router --- target                                (base)
//   client --- router --- router2 --- target                    (routers = 2)
//   client --- router --- router2 --- ... --- routerN --- target (routers = N)
//
// The first router's link towards the next hop has a smaller MTU (1400 by
// default), the links behind every further router a smaller one still. Only
// the lab's own 198.18.0.0/15 and 2001:db8::/32 are routed from the client.
//
// Typical use, one lab for a whole suite:
//
//   class MyLab : public vx::lab::LabSuite {
//   protected:
//       static void SetUpTestSuite() { buildLab(vx::lab::LabOptions()); }
//   };
//   TEST_F(MyLab, Something) {
//       lab().runIn(lab().client(), [&] { ... sockets opened here live in the client ... });
//   }
//
// Clean-up: the destructor removes the lab's namespaces; a watcher process
// removes them when the test program dies without running it; and every new
// lab first removes the leftovers of test programs that are gone (namespace
// names carry the process id: vxlab-<pid>-<n>-<host>).

#include <gtest/gtest.h>

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {
namespace lab {

struct LabOptions {
    int routers = 1;                  ///< routers in the chain between client and target (1 to 20)
    bool silentRouter = false;        ///< the routers send no ICMP messages of their own
    std::vector<int> silentRoutersAt; ///< only these routers (1 = next to the client) do so
    bool silentTarget = false;        ///< the target sends nothing at all
    int mtu = 1400;                   ///< the first router's link towards the next hop
    int mtu2 = 1300;                  ///< the links behind every further router
    bool warmUp = true;               ///< a few echoes first, so neighbours are known
};

/// One end of a link, as seen from its host.
struct Link {
    std::string ifname;
    boost::asio::ip::address ipv4;
    boost::asio::ip::address ipv6;
    int mtu = 0;
    std::string peer; ///< host at the other end
};

struct Host {
    std::string name;        ///< "client", "router", "router2" ... or "target"
    std::string netns;       ///< the namespace's name (for `ip netns exec`)
    std::vector<Link> links; ///< the link towards the client comes first

    const Link& link() const { return links.at(0); }
    /// The link whose other end is `peer`; throws std::out_of_range when none.
    const Link& linkTo(const std::string& peer) const;
    /// Addresses of the first link.
    boost::asio::ip::address ipv4() const { return link().ipv4; }
    boost::asio::ip::address ipv6() const { return link().ipv6; }
};

struct CommandResult {
    int status = -1;    ///< exit status; 128 + signal when killed; 124 on time-out
    std::string output; ///< standard output and standard error together
    bool ok() const { return status == 0; }
};

/// The lab cannot be built here (not root, no namespaces, ...).
class LabUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Lab {
public:
    /// Builds the lab; throws LabUnavailable when it cannot.
    explicit Lab(const LabOptions& options = LabOptions());
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    /// Empty when labs can be built in this process, else why not (checked once).
    static std::string unavailableReason();

    const Host& client() const { return host("client"); }
    const Host& router() const { return host("router"); }
    const Host& router2() const { return host("router2"); } ///< two routers or more
    /// Router k of the chain, 1 being the client's; throws std::out_of_range when there is none.
    const Host& router(int k) const { return host(k == 1 ? "router" : "router" + std::to_string(k)); }
    const Host& target() const { return host("target"); }
    const Host& host(const std::string& name) const;
    const std::string& prefix() const { return prefix_; }
    const LabOptions& options() const { return options_; }

    /// Runs a shell command in the host's namespace, bounded by `timeoutSeconds`.
    CommandResult run(const Host& host, const std::string& command, int timeoutSeconds = 10) const;

    /// Runs `f` on a new thread that has entered the host's network namespace
    /// (threads it starts inherit it) and returns what `f` returns or
    /// rethrows what it throws.
    template <class F> auto runIn(const Host& host, F&& f) const -> std::invoke_result_t<std::decay_t<F>> {
        return asyncIn(host, std::forward<F>(f)).get();
    }

    /// Like runIn, without waiting: the future's destructor joins the thread.
    template <class F>
    auto asyncIn(const Host& host, F&& f) const -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        auto entry = std::make_shared<NamespaceFd>(host.netns);
        return std::async(std::launch::async, [entry, f = std::forward<F>(f)]() mutable {
            entry->enter();
            return f();
        });
    }

    /// Removes what test programs that are no longer running left behind
    /// (scripts/lab sweep): their labs, SIP namespace pairs and servers, and
    /// temporary directories.
    static void sweep();
    /// Sweeps once per process, before the first lab (or other leftover
    /// kind) it makes.
    static void sweepOnce();

    class Inside;

private:
    /// An open handle of a named network namespace.
    class NamespaceFd {
    public:
        explicit NamespaceFd(const std::string& netns);
        ~NamespaceFd();
        NamespaceFd(const NamespaceFd&) = delete;
        NamespaceFd& operator=(const NamespaceFd&) = delete;
        /// Moves the calling thread into the namespace; throws std::system_error.
        void enter() const;

    private:
        int fd_;
    };

    void remove() noexcept;

    LabOptions options_;
    std::string prefix_;
    int ownerPid_;
    std::vector<Host> hosts_;
};

/// Moves the calling thread into a host's namespace for the life of the
/// scope, and back into the one it came from at its end (however the scope
/// ends), so that every socket a test body opens meanwhile is the host's:
///
///   const vx::lab::Lab::Inside inside(lab(), lab().target());
///   ... engines, tasks and sockets made here live in the target ...
///
/// Threads started meanwhile stay in the host for good. Throws
/// std::system_error when the thread cannot enter; aborts when it cannot get
/// back (it must not go on where it does not belong).
class Lab::Inside {
public:
    Inside(const Lab& lab, const Host& host);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    int home_ = -1;
};

/// Starts, once per process, the watcher: a process apart that removes what
/// this process's tests leave behind (scripts/lab release: its labs, SIP
/// namespace pairs and servers, and temporary directories) once this process
/// has ended, however it ended. A lab starts it, as does whatever else makes
/// such leftovers. Returns the watcher's process id; 0 when none could be
/// started (the next sweep cleans up then).
pid_t startWatcher();

/// Whether process `pid` still has this program's image mapped: a child
/// forked from here that has not reached its exec yet. (Under user-mode
/// emulation /proc/PID/exe of such a child names the emulator, not us; its
/// maps hold our image either way.)
bool runsThisProgramsImage(pid_t pid);

/// Waits until interface `ifname` of network namespace `netns` runs
/// (IFF_RUNNING: up with its carrier, as interface lists show it), or, with
/// `running` false, until it no longer does (or is gone). The kernel sets
/// that state from a work queue a moment after `ip link set ... up` (or a
/// change of the peer's) returned, later on a busy machine; until then lists
/// show the link as before and, going up, what is sent on it is dropped.
/// False when the state did not come within `limit`; throws
/// std::system_error when the namespace cannot be entered.
bool waitForLink(const std::string& netns, const std::string& ifname, bool running = true,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Runs a program (no shell) and returns its status and output. A program
/// still running after `limitSeconds` is killed (status 137). Under user-mode
/// emulation a freshly spawned child can hang before it starts the program;
/// such a child is killed after a few seconds and the program spawned again
/// (three spawns at most).
CommandResult runProgram(const std::vector<std::string>& argv, int limitSeconds = 120);

/// Base of a test suite that shares one lab. Call buildLab from the derived
/// suite's SetUpTestSuite; each test skips, with the reason, when the lab
/// could not be built.
class LabSuite : public ::testing::Test {
protected:
    static void buildLab(const LabOptions& options);
    static void TearDownTestSuite();
    void SetUp() override;
    static Lab& lab() { return *lab_; }

private:
    static std::unique_ptr<Lab> lab_;
    static std::string skipReason_;
    static std::string failure_;
};

} // namespace lab
} // namespace vx
