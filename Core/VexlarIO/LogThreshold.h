// SPDX-License-Identifier: MIT
// The library's own log switch: a severity below which the library builds none of its log lines,
// whatever the application logs itself.
//
// The pipe streams log two INFO lines per system call. An application that wants its own INFO
// lines but not the library's raises the threshold, typically once at start-up:
//
//   google::InitGoogleLogging(argv[0]);
//   Vexlar::Core::SetLogThreshold(google::GLOG_WARNING);  // the library's WARNING and ERROR only
//   LOG(INFO) << "starting";                              // the application's INFO still logs
//
// A line of the library reaches glog only when its severity is at or above both this threshold
// and glog's FLAGS_minloglevel; a line below either is not built at all (its operands are not
// evaluated). A line that does reach glog is unchanged: same text, severity, source file and line.
// The library never logs at FATAL, so the threshold FATAL silences it entirely. The library reads
// the threshold from nothing but these calls: no environment variable, no file, no glog flag.
//
// Severities are glog's (google::LogSeverity, an int: GLOG_INFO is 0 up to GLOG_FATAL at 3). This
// header takes them as int and includes no glog header, so including it defines none of glog's
// macros (LOG, CHECK); a caller that names google::GLOG_WARNING includes <glog/logging.h> itself.
#pragma once

#include <VexlarIO/Export.h>

namespace Vexlar::Core {

// Sets the threshold for the library's own log lines from now on. `severity` is one of glog's
// google::GLOG_INFO (the default: nothing filtered beyond glog's own FLAGS_minloglevel),
// GLOG_WARNING, GLOG_ERROR or GLOG_FATAL; a value below GLOG_INFO counts as GLOG_INFO and one above
// GLOG_FATAL as GLOG_FATAL. Any thread may call it at any time, also while other threads log. The
// calling thread's later lines, and those of threads it starts afterwards, follow the new value;
// other threads see it a moment later (it is one atomic value, read without a fence), and a line
// they log meanwhile follows either the old or the new threshold.
VEXLAR_IO_API void SetLogThreshold(int severity);

// The current threshold, always within GLOG_INFO..GLOG_FATAL: GLOG_INFO until SetLogThreshold
// changes it. Any thread may call it at any time.
VEXLAR_IO_API int GetLogThreshold();

}  // namespace Vexlar::Core
