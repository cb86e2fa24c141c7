// The host program's file that uses the library: the library's strands on
// the library's event loop.
#include "asio/AsioFactory.h"

#include <vector>

int runLibraryStrands(int count) {
    vx::ravlet::asio::AsioFactory factory;
    const auto io = factory.createIoService();
    std::vector<vx::ravlet::asio::IStrandPtr> strands;
    int ran = 0;
    for (int i = 0; i < count; ++i) {
        strands.push_back(factory.createStrand(io));
        io->post(strands.back()->wrapCallback([&ran] { ++ran; }));
    }
    io->run();
    return ran;
}
