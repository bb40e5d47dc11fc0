#include "query/KV_DBIndexReader.h"
