// Private to the layer: the start-up and shutdown steps that Layer.cpp runs.
#pragma once

void LastErrorStartup();
void LastErrorShutdown();
