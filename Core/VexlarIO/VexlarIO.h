// Every public header of VexlarIO.
#pragma once

#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>
