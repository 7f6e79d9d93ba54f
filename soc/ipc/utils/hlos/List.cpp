/*
 * A circular doubly linked list whose head is an element inside List_Object. An empty list has its
 * head linked to itself, so linking and unlinking need no special case for the ends. Elements
 * belong to the caller: the list relinks them but never allocates or frees them. The get, put,
 * putHead and empty calls hold the system gate, while the dequeue, enqueue, insert, remove and
 * walking calls take no lock and rely on the caller to serialize them.
 */
#include "ipc/List.h"
#include "ipc/Osal.h"

namespace {
constexpr int32_t kEInvalidArg = -2;
constexpr int32_t kEMemory = -3;

// Returns true when the pointer is null, after reporting it, so the caller can bail out on the
// result.
bool nullArg(const void* p, const char* func, const char* text)
{
    if (p)
        return false;
    IPC_FAILURE(func, kEInvalidArg, text);
    return true;
}
}  // namespace

// The return leaves the function that uses the macro. The trailing argument is its result on null
// and is left out in void functions.
#define LIST_CHECK(p, func, text, ...) \
    do {                               \
        IPC_ASSERT((p) != nullptr);    \
        if (nullArg(p, func, text))    \
            return __VA_ARGS__;        \
    } while (0)

static const char* const kHandleNull = "Invalid NULL passed for handle parameter\n";
static const char* const kElemNull = "Invalid NULL passed for elem parameter\n";

void List_Params_init(List_Params* params)
{
    Trace_enter("List_Params_init", "params", params);
    LIST_CHECK(params, "List_Params_init", "Argument of type (List_Params *) is NULL!\n");
    Trace_leave("List_Params_init", false, 0);
}

List_Handle List_create(const List_Params*)
{
    Trace_enter("List_create");
    auto* obj = static_cast<List_Object*>(Memory_alloc(nullptr, sizeof(List_Object), 0, nullptr));
    IPC_ASSERT((obj != NULL));
    if (!obj) {
        IPC_FAILURE("List_create", kEMemory, "Allocating memory for handle failed\n");
        return nullptr;
    }
    // Linking the head to itself is what marks the list as empty.
    obj->elem.next = obj->elem.prev = &obj->elem;
    Trace_leave("List_create", true, reinterpret_cast<uintptr_t>(obj));
    return obj;
}

// Frees the head only. Elements still on the list are left as they are, with links that lead to
// freed memory.
void List_delete(List_Handle* handlePtr)
{
    LIST_CHECK(handlePtr, "List_delete", "handlePtr passed is invalid!\n");
    LIST_CHECK(*handlePtr, "List_delete", "*handlePtr passed is invalid!\n");
    Memory_free(nullptr, *handlePtr, sizeof(List_Object));
    *handlePtr = nullptr;
}

// Prepares a list in storage the caller owns. Such a list ends with List_destruct, not
// List_delete, which would free that storage.
void List_construct(List_Object* obj, const List_Params*)
{
    LIST_CHECK(obj, "List_construct", "Invalid NULL passed for obj parameter\n");
    obj->elem.next = obj->elem.prev = &obj->elem;
}

void List_destruct(List_Object* obj)
{
    LIST_CHECK(obj, "List_destruct", "Invalid NULL passed for obj parameter\n");
    const IArg key = Gate_enterSystem();
    // Null links are not the empty state, so the object must be constructed again before it is
    // used as a list.
    obj->elem.next = obj->elem.prev = nullptr;
    Gate_leaveSystem(key);
}

// Once self-linked, an element can be passed to List_remove without touching any other element.
void List_elemClear(List_Elem* elem)
{
    LIST_CHECK(elem, "List_elemClear", kElemNull);
    elem->next = elem->prev = elem;
}

bool List_empty(List_Handle handle)
{
    LIST_CHECK(handle, "List_empty", kHandleNull, false);
    const IArg key = Gate_enterSystem();
    const bool empty = handle->elem.next == &handle->elem;
    Gate_leaveSystem(key);
    return empty;
}

// The removed element keeps its old links; they mean nothing until it is inserted again.
List_Elem* List_dequeue(List_Handle handle)
{
    LIST_CHECK(handle, "List_dequeue", kHandleNull, nullptr);
    List_Elem* first = handle->elem.next;
    if (first == &handle->elem)
        return nullptr;
    handle->elem.next = first->next;
    first->next->prev = &handle->elem;
    return first;
}

// The emptiness test and the unlinking happen under one hold of the gate, so two threads using
// this call cannot take the same element. Code that already holds the gate must use List_dequeue
// instead, since the gate is not recursive.
List_Elem* List_get(List_Handle handle)
{
    LIST_CHECK(handle, "List_get", kHandleNull, nullptr);
    const IArg key = Gate_enterSystem();
    List_Elem* e = List_dequeue(handle);
    Gate_leaveSystem(key);
    return e;
}

void List_enqueue(List_Handle handle, List_Elem* elem)
{
    LIST_CHECK(handle, "List_enqueue", kHandleNull);
    LIST_CHECK(elem, "List_enqueue", kElemNull);
    elem->next = &handle->elem;
    elem->prev = handle->elem.prev;
    // The old tail is reached through the head's prev, so it is relinked before that pointer is
    // overwritten. On an empty list the old tail is the head itself, and this sets its next.
    handle->elem.prev->next = elem;
    handle->elem.prev = elem;
}

void List_put(List_Handle handle, List_Elem* elem)
{
    LIST_CHECK(handle, "List_put", kHandleNull);
    LIST_CHECK(elem, "List_put", kElemNull);
    const IArg key = Gate_enterSystem();
    List_enqueue(handle, elem);
    Gate_leaveSystem(key);
}

void List_enqueueHead(List_Handle handle, List_Elem* elem)
{
    LIST_CHECK(handle, "List_enqueueHead", kHandleNull);
    LIST_CHECK(elem, "List_enqueueHead", kElemNull);
    elem->next = handle->elem.next;
    elem->prev = &handle->elem;
    // The old first element has to be relinked before the head's next changes, as it is found
    // through that pointer.
    handle->elem.next->prev = elem;
    handle->elem.next = elem;
}

void List_putHead(List_Handle handle, List_Elem* elem)
{
    LIST_CHECK(handle, "List_putHead", kHandleNull);
    LIST_CHECK(elem, "List_putHead", kElemNull);
    const IArg key = Gate_enterSystem();
    List_enqueueHead(handle, elem);
    Gate_leaveSystem(key);
}

// Places newElem directly before curElem. If curElem is the first element, its prev is the head
// and newElem becomes the new first. The handle is only checked for null.
void List_insert(List_Handle handle, List_Elem* newElem, List_Elem* curElem)
{
    LIST_CHECK(handle, "List_insert", kHandleNull);
    LIST_CHECK(newElem, "List_insert", "Invalid NULL passed for newElem parameter\n");
    LIST_CHECK(curElem, "List_insert", "Invalid NULL passed for curElem parameter use List_putHead\n");
    newElem->next = curElem;
    newElem->prev = curElem->prev;
    curElem->prev->next = newElem;
    curElem->prev = newElem;
}

// The element must be on a list, because both neighbours are written through its links. Its own
// links stay unchanged.
void List_remove(List_Handle handle, List_Elem* elem)
{
    LIST_CHECK(handle, "List_remove", kHandleNull);
    LIST_CHECK(elem, "List_remove", kElemNull);
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
}

// A null elem starts the walk at the first element, and a null result means the end was reached or
// the list is empty.
List_Elem* List_next(List_Handle handle, List_Elem* elem)
{
    LIST_CHECK(handle, "List_next", kHandleNull, nullptr);
    List_Elem* n = elem ? elem->next : handle->elem.next;
    return n == &handle->elem ? nullptr : n;
}

// Unlike List_next, this needs an element to start from; null is reported as an error.
List_Elem* List_prev(List_Handle handle, List_Elem* elem)
{
    LIST_CHECK(handle, "List_prev", kHandleNull, nullptr);
    LIST_CHECK(elem, "List_prev", kElemNull, nullptr);
    List_Elem* p = elem->prev;
    return p == &handle->elem ? nullptr : p;
}
