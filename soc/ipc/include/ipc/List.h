// Process-local circular doubly linked list with a sentinel head.
#pragma once

#include <cstdint>

// Links are embedded in the caller's own structures, so an element belongs to one list at a time
// and has to stay alive while it is linked.
struct List_Elem {
    List_Elem* next;
    List_Elem* prev;
};
// The sentinel is an ordinary element: in an empty circular list it points to itself, so linking
// and unlinking need no null checks.
struct List_Object {
    List_Elem elem;
};
using List_Handle = List_Object*;
struct List_Params {
    uint32_t reserved;
};

void List_Params_init(List_Params* params);
List_Handle List_create(const List_Params* params);
void List_delete(List_Handle* handlePtr);
// Works in the caller's storage. Neighbours hold the sentinel's address, so a constructed list
// must not be copied or moved.
void List_construct(List_Object* obj, const List_Params* params);
void List_destruct(List_Object* obj);
void List_elemClear(List_Elem* elem);
bool List_empty(List_Handle handle);
List_Elem* List_get(List_Handle handle);
List_Elem* List_dequeue(List_Handle handle);
void List_put(List_Handle handle, List_Elem* elem);
void List_enqueue(List_Handle handle, List_Elem* elem);
void List_putHead(List_Handle handle, List_Elem* elem);
void List_enqueueHead(List_Handle handle, List_Elem* elem);
void List_insert(List_Handle handle, List_Elem* newElem, List_Elem* curElem);
void List_remove(List_Handle handle, List_Elem* elem);
List_Elem* List_next(List_Handle handle, List_Elem* elem);
List_Elem* List_prev(List_Handle handle, List_Elem* elem);
