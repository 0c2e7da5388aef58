// Every public header of VexlarIO.
#pragma once

#include <VexlarIO/DataBitInput.h>
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/DataInputFF.h>
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputFF.h>
#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>
