/*
 * Per-function optimisation of the SDK's decoder from the command line, for
 * the decoder builds the bench compares: `-include bench/decoder_hot_path.h`
 * declares the decoding loop (LzmaDec_DecodeReal, which LzmaDec_DecodeReal2
 * inlines) once more with optimize attributes, which GCC merges into the
 * definitions in LzmaDec.c. Everything else in the file keeps the build's
 * flags. The SDK's folder must be on the include path.
 */
#include "LzmaDec.h"

#define DECODER_HOT_PATH __attribute__((optimize("O1", "reorder-blocks-algorithm=stc", "tree-pre", \
	"ira-loop-pressure", "no-if-conversion", "crossjumping", "no-tree-ch")))

static int MY_FAST_CALL LzmaDec_DecodeReal(CLzmaDec *p, SizeT limit, const Byte *bufLimit) DECODER_HOT_PATH;
static int MY_FAST_CALL LzmaDec_DecodeReal2(CLzmaDec *p, SizeT limit, const Byte *bufLimit) DECODER_HOT_PATH;
