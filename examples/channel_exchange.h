// SPDX-License-Identifier: MIT
// The tour's headline: two processes talking through communication channels over FIFOs.
#pragma once

// Creates two FIFOs at fresh names and, three times, forks a responder and exchanges 1000 requests
// and replies with it through threaded channels, ending once with the client's goodbye, once with
// the client letting its channel go, and once with the responder letting its channel go first;
// prints the round-trip times and how long the client's channel took to go, and removes the FIFOs
// (also when the run is interrupted by SIGINT or SIGTERM). Returns false, having said why on
// stderr, when a FIFO cannot be made at its name (it is then never opened), or when a reply is
// wrong or a responder fails.
bool RunChannelExchange();
