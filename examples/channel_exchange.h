// The tour's headline: two processes talking through communication channels over FIFOs.
#pragma once

// Creates two FIFOs at fresh names, forks a responder, exchanges a few requests and replies with
// it through threaded channels, prints them with their round-trip times and removes the FIFOs
// (also when the run is interrupted by SIGINT or SIGTERM).
void RunChannelExchange();
