#pragma once
// The poll of the live window: the eight temperatures of one module over the
// Modbus master.

#include "modbus/Master.h"
#include "trend/PollThread.h"

namespace trend
{

// A reader for the poll thread. A port that fails or is lost is opened again
// at the next poll, so an adapter plugged back in is picked up.
ReaderFactory ModuleReaderFactory(const modbus::Line &line, int station);

} // namespace trend
