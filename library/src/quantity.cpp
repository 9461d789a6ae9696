/*
 * quantity: names of the rows of the quantity table (see quantity.h).
 */
#include "quantity.h"

#include <cstring>

// Null means the row has no name in this form, as when q is past the table or a twoD caller asks
// for a row that is not planar.
const char *QuantityName(size_t q, bool global, bool twoD)
{
    if (q >= QUANTITY_COUNT)
        return nullptr;
    const Quantity &row = QUANTITIES[q];
    if (twoD && !row.planar)
        return nullptr;
    // The plane name wins whether or not global is set.
    if (twoD && row.plane_name != nullptr)
        return row.plane_name;
    return global ? row.global : row.local;
}

const char *QuantityAbout(size_t q, bool global, bool twoD, bool depth)
{
    // Borrows the name's range and planar checks, so the table is not indexed with a bad q.
    if (QuantityName(q, global, twoD) == nullptr)
        return nullptr;
    const Quantity &row = QUANTITIES[q];
    if (depth && row.depth_about != nullptr)
        return row.depth_about;
    if (twoD && row.plane_about != nullptr)
        return row.plane_about;
    return global ? row.global_about : row.about;
}

size_t QuantityNamed(const char *name, bool global, bool twoD)
{
    if (name == nullptr)
        return QUANTITY_COUNT;
    for (size_t q = 0; q < QUANTITY_COUNT; q++) {
        const char *own = QuantityName(q, global, twoD);
        // Rows without a name here are skipped, since strcmp cannot take null.
        if (own != nullptr && std::strcmp(own, name) == 0)
            return q;
    }
    return QUANTITY_COUNT;
}
