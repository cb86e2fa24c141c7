#pragma once
// The SIP OPTIONS probe from 198.18.0.1:5060 to 198.18.0.2 that the fuzz
// targets match answers against; the seed answers of both corpora answer it.

namespace vx::fuzz {

inline constexpr char SIP_PROBE[] = "OPTIONS sip:bob@198.18.0.2 SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 198.18.0.1:5060;branch=z9hG4bKabcdefghij;rport\r\n"
                                    "From: <sip:alice@198.18.0.1>;tag=abc\r\n"
                                    "To: <sip:bob@198.18.0.2>\r\n"
                                    "Call-ID: abcdefghij@198.18.0.1\r\n"
                                    "CSeq: 1 OPTIONS\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "Content-Length: 0\r\n"
                                    "\r\n";

} // namespace vx::fuzz
