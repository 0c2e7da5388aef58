// SPDX-License-Identifier: MIT
// Every public header of VexlarIO.
#pragma once

#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataBitInput.h>
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/DataInputFF.h>
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputFF.h>
#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/DataStdInput.h>
#include <VexlarIO/DataStdOutput.h>
#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/IPCTools.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/LogThreshold.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Platform/Platform.h>
#include <VexlarIO/PlatformUtils_mac.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <VexlarIO/StreamObject.h>
#include <VexlarIO/Version.h>
