#pragma once

// The layout of Boost.Asio's strand service that this library is built with.
// The strands of one io_service share a fixed set of queues, and two strands
// on one queue never run at once. Hashed into Boost.Asio's default 193, two
// of a few hundred tasks' strands often shared one, so that one task waited
// for another it has nothing to do with; taken in turn from 4093, two
// strands share a queue only when 4093 others were made between them.
//
// The setting changes the strand service's size and its inline functions, so
// every translation unit of a program must see the same one: a program whose
// own strands were compiled with the default layout mixes the two and
// corrupts memory. Linking the vxprobe CMake target brings the definitions;
// a translation unit that includes the library without them stops here.

#if !defined(BOOST_ASIO_ENABLE_SEQUENTIAL_STRAND_ALLOCATION) || !defined(BOOST_ASIO_STRAND_IMPLEMENTATIONS) ||         \
    BOOST_ASIO_STRAND_IMPLEMENTATIONS != 4093
#error "Boost.Asio strand layout differs from the vxprobe library's: compile every file of the program with \
BOOST_ASIO_ENABLE_SEQUENTIAL_STRAND_ALLOCATION and BOOST_ASIO_STRAND_IMPLEMENTATIONS=4093 (linking the vxprobe \
CMake target gives them)"
#endif
