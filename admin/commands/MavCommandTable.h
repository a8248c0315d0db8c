#pragma once

// Every group of command handlers; the service calls it once before it starts.
void mavRegisterCommands();
// The configuration and folder listing commands (MavConfigCommands.cpp).
void mavRegisterConfigCommands();
