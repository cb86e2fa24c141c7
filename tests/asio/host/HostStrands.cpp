// A host program's own file: Boost.Asio strands on its own io_service and no
// header of the library. What it knows of the strand layout comes from
// linking the library only.
#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <memory>
#include <vector>

#if !defined(BOOST_ASIO_ENABLE_SEQUENTIAL_STRAND_ALLOCATION) || BOOST_ASIO_STRAND_IMPLEMENTATIONS != 4093
#error "linking the library did not bring its strand layout"
#endif

int runLibraryStrands(int count); // HostEngine.cpp

namespace {

int runOwnStrands(int count) {
    boost::asio::io_service io;
    std::vector<std::unique_ptr<boost::asio::io_service::strand>> strands;
    int ran = 0;
    for (int i = 0; i < count; ++i) {
        strands.push_back(std::make_unique<boost::asio::io_service::strand>(io));
        strands.back()->post([&ran] { ++ran; });
    }
    io.run();
    return ran;
}

} // namespace

int main() {
    constexpr int COUNT = 5000; // more strands than either layout has queues
    const int own = runOwnStrands(COUNT);
    const int library = runLibraryStrands(COUNT);
    const int ownAgain = runOwnStrands(COUNT);
    if (own != COUNT || library != COUNT || ownAgain != COUNT) {
        std::fprintf(stderr, "handlers run: own %d, library %d, own again %d of %d each\n", own, library, ownAgain,
                     COUNT);
        return 1;
    }
    return 0;
}
