// GetAi, GetAiOverwritten and GetAiTransferErrors: thin exports over the ring exchange
// (ring_exchange.h). None of them takes the index's control lock: a GetAi that waits never
// holds up a control call on its index, and the control calls that end its wait can reach it.
#pragma once
