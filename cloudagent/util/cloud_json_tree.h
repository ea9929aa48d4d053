// Owner of a parsed JSON tree: every early return gives the tree back.
#pragma once

#include <cjson/cJSON.h>

struct JsonTree {
    cJSON *root;
    explicit JsonTree(cJSON *r) : root(r) {}
    ~JsonTree() { cJSON_Delete(root); }
    JsonTree(const JsonTree &) = delete;
    JsonTree &operator=(const JsonTree &) = delete;
};
