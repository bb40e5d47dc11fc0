#include "index/KV_DBIndexer.h"
