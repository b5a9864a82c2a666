// The bash-syntax layer: parsing of scripts and words, $'...' decoding and word expansion.
#pragma once

#include "platform/bashsyn/ansic.h"
#include "platform/bashsyn/ast.h"
#include "platform/bashsyn/expand.h"
#include "platform/bashsyn/parse.h"
