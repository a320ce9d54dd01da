// A shared library under the database client's file name that is no database client: it lacks
// the client's entry point. The tests put it first on the library search path.
extern "C" int velq_not_a_database_client()
{
    return 0;
}
