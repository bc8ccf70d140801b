// The tests' database client: runs each SQL argument over JDBC and prints the rows of queries,
// one line per row with tab-separated columns. "hold:N" keeps the connection open N seconds.
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;

public class SqlClient {
  public static void main(String[] args) throws Exception {
    Class.forName("org.hsqldb.jdbcDriver");
    try (Connection connection = DriverManager.getConnection(args[0], "sa", "")) {
      for (int i = 1; i < args.length; ++i) {
        if (args[i].startsWith("hold:")) {
          System.out.println("holding");
          System.out.flush();
          Thread.sleep(Long.parseLong(args[i].substring(5)) * 1000);
          continue;
        }
        try (Statement statement = connection.createStatement()) {
          if (!statement.execute(args[i])) continue;
          ResultSet rows = statement.getResultSet();
          int columns = rows.getMetaData().getColumnCount();
          while (rows.next()) {
            StringBuilder line = new StringBuilder();
            for (int c = 1; c <= columns; ++c) line.append(c > 1 ? "\t" : "").append(rows.getString(c));
            System.out.println(line);
          }
        }
      }
    }
  }
}
