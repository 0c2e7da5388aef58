// The tour's headline: two processes talking through communication channels over FIFOs.
#pragma once

// Creates two FIFOs at fresh names, forks a responder, exchanges a few requests and replies with
// it through threaded channels, prints them with their round-trip times and removes the FIFOs
// (also when the run is interrupted by SIGINT or SIGTERM). Returns false, having said why on
// stderr, when a FIFO cannot be made at its name (it is then never opened) or the responder fails.
bool RunChannelExchange();
