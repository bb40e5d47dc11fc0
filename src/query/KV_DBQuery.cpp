#include "query/KV_DBQuery.h"
